#pragma once

// One device's conversation as `get_chat_history` answers it, kept from one call to the next
// and brought up to date with what changed in between: the rows changed since (by rowid) and
// the in-memory copies that differ from those taken before. A call then costs what changed,
// not the length of the history. Whatever the steps, the list equals what a build from
// scratch of the same rows and copies makes (`merge_history`): oldest first, rows of equal time
// by rowid, each in-memory copy in its row's place, copies without a row after the rows of their
// time in the store's order.
//
// Each change of the list gets a version; `changes_since` tells a holder of an older version
// which entries to take again, so that what travels on is what changed too.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/chat_messages.h"
#include "models/records.h"
#include "transfer/message_list.h"

namespace skiff {

class ConversationBuild {
 public:
  // Where an entry stands: by time; of equal times the stored rows first, by rowid, then the
  // copies without a row, by their place in the store's list.
  struct Key {
    std::int64_t timestamp = 0;
    int tier = 0;
    std::int64_t order = 0;
    auto operator<=>(const Key&) const = default;
  };

  // What a holder of an older version takes again: the first `keep` entries stand except those
  // at `replaced` (ascending); from `keep` on, every entry is new to it.
  struct Changes {
    std::size_t keep = 0;
    std::vector<std::size_t> replaced;
  };

  // Everything anew from the device's stored rows (in any order) and its in-memory list, taken
  // at `taken` of the list it is a copy of. A new build starts a new series of versions
  // (`generation`).
  void rebuild(std::vector<StoredMessage> rows, const std::vector<ChatMessage>& memory,
               MessageList::Mark taken = {});

  // The device's in-memory list as it is now. False when it did not merely grow at its end and
  // change in place since the list taken before (a copy removed or moved, an id twice): only a
  // rebuild holds then. Otherwise takes the copies in and appends to `changed` those that differ
  // from what it held of them. Only the places the list touched since it was last taken are
  // looked at, when the list can tell them; else every copy.
  bool take_memory(const MessageList& memory, std::vector<ChatMessage>& changed);

  // Rows changed since: `rows` as they are now (of any device), `gone` the rowids whose rows no
  // longer exist. False when a row left the device while its in-memory copy stays, or a rowid
  // or id changed its partner: only a rebuild holds then.
  bool take_rows(const std::vector<StoredMessage>& rows, const std::vector<std::int64_t>& gone,
                 std::string_view device_id);

  // Ends a round of `take_*` calls: a round that changed the list makes a new version.
  void commit();

  const std::vector<ChatMessage>& messages() const { return messages_; }
  std::uint64_t generation() const { return generation_; }
  std::uint64_t version() const { return version_; }
  // What changed after version `since` of this generation; none when that is not known (too long
  // ago, or not a version of it).
  std::optional<Changes> changes_since(std::uint64_t since) const;

 private:
  struct Step {
    std::uint64_t version = 0;
    std::size_t keep = 0;
  };

  std::size_t index_of(const Key& key) const;
  Key memory_key(const ChatMessage& copy, std::size_t place) const;
  // Puts `shown` where `key` says, in place of the entry of its id if there is one.
  void place(const ChatMessage& shown, const Key& key, bool from_memory);
  void remove_at(std::size_t index);
  void note_moved(std::size_t index);
  bool add_memory_id(const std::string& message_id, std::size_t place);
  // Takes the copy at `slot` of the in-memory list.
  void take_copy(const ChatMessage& copy, std::size_t slot, std::vector<ChatMessage>& changed);

  // The list and, for each entry, its key, whether it is an in-memory copy, and the version
  // that last changed its value.
  std::vector<ChatMessage> messages_;
  std::vector<Key> keys_;
  std::vector<bool> from_memory_;
  std::vector<std::uint64_t> changed_at_;
  std::unordered_map<std::string, Key> key_of_;
  std::unordered_map<std::string, std::int64_t> row_of_;
  std::unordered_map<std::int64_t, std::string> id_of_row_;
  // The in-memory list as taken last: ids in the store's order, and the first place of each.
  std::vector<std::string> memory_ids_;
  std::unordered_map<std::string, std::size_t> memory_place_;
  // Where each of them stood in the list when last taken: a hint, checked before it is used.
  std::vector<std::size_t> memory_at_;
  // The point of the in-memory list's changes at which it was last taken.
  MessageList::Mark memory_taken_;

  std::uint64_t generation_ = 0;
  std::uint64_t version_ = 0;
  // The round under way: whether it changed the list, and the first entry it moved.
  bool dirty_ = false;
  std::size_t round_keep_ = 0;
  std::deque<Step> steps_;
  // The oldest version `steps_` still leads on from.
  std::uint64_t steps_from_ = 0;
};

}  // namespace skiff
