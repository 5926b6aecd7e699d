/*
 * Keeps one conversation as a sorted list merged from stored rows and in-memory copies, where a
 * copy is shown in place of the row with the same id. `rebuild` starts it afresh; later rounds
 * feed it through `take_memory` and `take_rows`, and `commit` closes a round as a new version.
 * Either take may return false, possibly after changing part of the state, and a rebuild is then
 * needed. `changes_since` reads the recorded steps to tell the holder of an earlier version what
 * it can keep.
 */
#include "commands/conversation_build.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>

namespace skiff {

namespace {

// Enough steps for a holder that polls every second through a busy minute; an older holder
// takes the whole list.
constexpr std::size_t kStepsKept = 256;
constexpr int kRowTier = 0;
constexpr int kMemoryTier = 1;
// Above any valid index, so it also marks a slot of `memory_at_` whose position is not known.
constexpr std::size_t kNothingMoved = std::numeric_limits<std::size_t>::max();

// Generations differ within a run and, since they start from the clock, from those of an
// earlier run too.
std::uint64_t next_generation() {
  static std::atomic<std::uint64_t> next{static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count())};
  return next.fetch_add(1);
}

}  // namespace

// Needs `keys_` sorted. For a key already held this is its position, for a new one the place to
// insert it.
std::size_t ConversationBuild::index_of(const Key& key) const {
  return static_cast<std::size_t>(std::lower_bound(keys_.begin(), keys_.end(), key) - keys_.begin());
}

// A copy with a stored row is ordered by that rowid, one without by its place in the list. The
// tier keeps the two apart: at timestamp 100, rowid 3 gives {100, 0, 3} and place 3 gives {100, 1,
// 3}.
ConversationBuild::Key ConversationBuild::memory_key(const ChatMessage& copy, std::size_t place) const {
  auto row = row_of_.find(copy.message_id);
  if (row != row_of_.end()) return Key{copy.timestamp, kRowTier, row->second};
  return Key{copy.timestamp, kMemoryTier, static_cast<std::int64_t>(place)};
}

void ConversationBuild::note_moved(std::size_t index) {
  dirty_ = true;
  round_keep_ = std::min(round_keep_, index);
}

void ConversationBuild::remove_at(std::size_t index) {
  // Done first, while `messages_[index]` still holds the id. The four vectors run in parallel and
  // must lose the same index.
  key_of_.erase(messages_[index].message_id);
  messages_.erase(messages_.begin() + static_cast<std::ptrdiff_t>(index));
  keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(index));
  from_memory_.erase(from_memory_.begin() + static_cast<std::ptrdiff_t>(index));
  changed_at_.erase(changed_at_.begin() + static_cast<std::ptrdiff_t>(index));
  note_moved(index);
}

// `shown` must not refer into `messages_`, since moving an entry erases it before inserting it
// again. Changes are stamped `version_ + 1`, the number `commit` then gives the round.
void ConversationBuild::place(const ChatMessage& shown, const Key& key, bool from_memory) {
  auto known = key_of_.find(shown.message_id);
  std::size_t at = 0;
  if (known == key_of_.end()) {
    at = index_of(key);
    messages_.insert(messages_.begin() + static_cast<std::ptrdiff_t>(at), shown);
    keys_.insert(keys_.begin() + static_cast<std::ptrdiff_t>(at), key);
    from_memory_.insert(from_memory_.begin() + static_cast<std::ptrdiff_t>(at), from_memory);
    changed_at_.insert(changed_at_.begin() + static_cast<std::ptrdiff_t>(at), version_ + 1);
    key_of_.emplace(shown.message_id, key);
    note_moved(at);
    return;
  }
  at = index_of(known->second);
  if (known->second != key) {
    // A new key that still sorts between its neighbours leaves the order as it was, so the entry
    // stays and no move is noted. With keys 10, 20, 30 the middle one may become 25 but not 35.
    const bool fits = (at == 0 || keys_[at - 1] < key) && (at + 1 == keys_.size() || key < keys_[at + 1]);
    if (fits) {
      keys_[at] = key;
      known->second = key;
    } else {
      remove_at(at);
      place(shown, key, from_memory);
      return;
    }
  }
  from_memory_[at] = from_memory;
  if (!(messages_[at] == shown)) {
    messages_[at] = shown;
    changed_at_[at] = version_ + 1;
    dirty_ = true;
  }
}

bool ConversationBuild::add_memory_id(const std::string& message_id, std::size_t place) {
  memory_ids_.push_back(message_id);
  // `emplace` keeps the first place of a repeated id while `memory_ids_` grows anyway; the sizes
  // then differ, which makes `take_memory` refuse.
  return memory_place_.emplace(message_id, place).second;
}

void ConversationBuild::rebuild(std::vector<StoredMessage> rows, const std::vector<ChatMessage>& memory,
                                MessageList::Mark taken) {
  *this = ConversationBuild{};
  generation_ = next_generation();
  memory_taken_ = taken;
  std::sort(rows.begin(), rows.end(), [](const StoredMessage& a, const StoredMessage& b) {
    return Key{a.message.timestamp, kRowTier, a.rowid} < Key{b.message.timestamp, kRowTier, b.rowid};
  });
  messages_.reserve(rows.size() + memory.size());
  for (StoredMessage& row : rows) {
    row_of_[row.message.message_id] = row.rowid;
    id_of_row_[row.rowid] = row.message.message_id;
    keys_.push_back(Key{row.message.timestamp, kRowTier, row.rowid});
    key_of_.emplace(row.message.message_id, keys_.back());
    messages_.push_back(std::move(row.message));
    from_memory_.push_back(false);
    changed_at_.push_back(0);
  }
  for (std::size_t i = 0; i < memory.size(); ++i) {
    // A list that holds an id twice: the later copy wins, at the first one's place.
    const std::size_t first = add_memory_id(memory[i].message_id, i) ? i : memory_place_.at(memory[i].message_id);
    place(memory[i], memory_key(memory[i], first), true);
  }
  // A rebuilt list is a starting point under a new generation, so the stamps left by `place` are
  // cleared and no step is recorded.
  std::fill(changed_at_.begin(), changed_at_.end(), 0);
  dirty_ = false;
  round_keep_ = kNothingMoved;
}

bool ConversationBuild::take_memory(const MessageList& list, std::vector<ChatMessage>& changed) {
  const std::vector<ChatMessage>& memory = list.items();
  const auto touched = list.touched_since(memory_taken_);
  // Without a record of what was touched, the list may have lost or moved copies: their ids are
  // checked against those taken before. With one, nothing left or moved since (that would have
  // ended the record) and no copy's id changes in place.
  if (memory.size() < memory_ids_.size() || memory_place_.size() != memory_ids_.size()) return false;
  if (!touched) {
    for (std::size_t i = 0; i < memory_ids_.size(); ++i) {
      if (memory[i].message_id != memory_ids_[i]) return false;
    }
  }
  const std::size_t taken_before = memory_ids_.size();
  for (std::size_t i = taken_before; i < memory.size(); ++i) {
    if (!add_memory_id(memory[i].message_id, i)) return false;
  }
  memory_at_.resize(memory.size(), kNothingMoved);
  if (touched) {
    std::vector<std::size_t> places(touched->begin(), touched->end());
    for (std::size_t i = taken_before; i < memory.size(); ++i) places.push_back(i);
    std::sort(places.begin(), places.end());
    places.erase(std::unique(places.begin(), places.end()), places.end());
    for (std::size_t slot : places) {
      if (slot < memory.size()) take_copy(memory[slot], slot, changed);
    }
  } else {
    for (std::size_t i = 0; i < memory.size(); ++i) take_copy(memory[i], i, changed);
  }
  memory_taken_ = list.mark();
  return true;
}

void ConversationBuild::take_copy(const ChatMessage& copy, std::size_t slot, std::vector<ChatMessage>& changed) {
  // Where the copy stood last time, if it still stands there (ids are unique in the list); else
  // looked up.
  std::size_t at = memory_at_[slot];
  if (at >= messages_.size() || !has_message_id(messages_[at], copy.message_id)) {
    auto known = key_of_.find(copy.message_id);
    at = known == key_of_.end() ? kNothingMoved : index_of(known->second);
  }
  // Equal content is not enough: the entry must also be marked as coming from memory, or a later
  // change to its row would replace the copy.
  if (at != kNothingMoved && from_memory_[at] && messages_[at] == copy) {
    memory_at_[slot] = at;
    return;
  }
  changed.push_back(copy);
  place(copy, memory_key(copy, slot), true);
  memory_at_[slot] = kNothingMoved;
}

bool ConversationBuild::take_rows(const std::vector<StoredMessage>& rows, const std::vector<std::int64_t>& gone,
                                  std::string_view device_id) {
  // Removed rows go first so that a message stored again under another rowid is accepted: if rowid
  // 7 is gone and 9 brings the same id, a leftover 7 in `row_of_` would make the check below
  // return false.
  for (std::int64_t rowid : gone) {
    auto id = id_of_row_.find(rowid);
    if (id == id_of_row_.end()) continue;
    const std::string message_id = id->second;
    id_of_row_.erase(id);
    // Must precede `memory_key` below, which would otherwise still give the copy the row's place.
    row_of_.erase(message_id);
    auto known = key_of_.find(message_id);
    if (known == key_of_.end()) continue;
    const std::size_t at = index_of(known->second);
    if (from_memory_[at]) {
      // The copy stays, now without a row.
      const ChatMessage copy = messages_[at];
      place(copy, memory_key(copy, memory_place_.at(message_id)), true);
    } else {
      remove_at(at);
    }
  }
  for (const StoredMessage& row : rows) {
    const ChatMessage& message = row.message;
    auto held = id_of_row_.find(row.rowid);
    if (held != id_of_row_.end() && held->second != message.message_id) return false;
    auto known = key_of_.find(message.message_id);
    const bool copy_here = known != key_of_.end() && from_memory_[index_of(known->second)];
    if (message.device_id != device_id) {
      // The row belongs to another device now (or always did).
      if (copy_here) return false;
      if (held != id_of_row_.end()) {
        id_of_row_.erase(held);
        row_of_.erase(message.message_id);
        if (known != key_of_.end()) remove_at(index_of(known->second));
      }
      continue;
    }
    auto other_row = row_of_.find(message.message_id);
    if (other_row != row_of_.end() && other_row->second != row.rowid) return false;
    row_of_[message.message_id] = row.rowid;
    id_of_row_[row.rowid] = message.message_id;
    if (copy_here) {
      // The in-memory copy stays what is shown; the row only gives it its place.
      const ChatMessage copy = messages_[index_of(known->second)];
      place(copy, Key{copy.timestamp, kRowTier, row.rowid}, true);
    } else {
      place(message, Key{message.timestamp, kRowTier, row.rowid}, false);
    }
  }
  return true;
}

void ConversationBuild::commit() {
  if (dirty_) {
    ++version_;
    // A round of replacements alone leaves `round_keep_` at its maximum, which becomes the whole
    // length here.
    steps_.push_back(Step{version_, std::min(round_keep_, messages_.size())});
    while (steps_.size() > kStepsKept) {
      // Once the step of version 1 is dropped, a holder at 1 can still be served from step 2
      // onward, but one at 0 cannot.
      steps_from_ = steps_.front().version;
      steps_.pop_front();
    }
  }
  dirty_ = false;
  round_keep_ = kNothingMoved;
}

std::optional<ConversationBuild::Changes> ConversationBuild::changes_since(std::uint64_t since) const {
  if (since > version_ || since < steps_from_) return std::nullopt;
  Changes changes;
  changes.keep = messages_.size();
  // The kept prefix is the shortest among the steps after `since`. From version 5 with 10
  // messages, step 6 inserts at 8 (keep 8) and step 7 replaces entry 3 (keep 11): the result is
  // keep 8 with 3 in `replaced`, and entries from 8 on are to be taken anew.
  for (auto step = steps_.rbegin(); step != steps_.rend() && step->version > since; ++step) {
    changes.keep = std::min(changes.keep, step->keep);
  }
  for (std::size_t i = 0; i < changes.keep; ++i) {
    if (changed_at_[i] > since) changes.replaced.push_back(i);
  }
  return changes;
}

}  // namespace skiff
