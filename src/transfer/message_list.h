#pragma once

// One device's messages in memory, in their order, with an index by id: finding a message, or
// finding that it is not there, costs the same with ten thousand messages as with ten, so each
// arrival, status change and progress report costs what it changes and not the history's length.
//
// The list reads like a vector of messages. Its elements may be changed in place, but never their
// `message_id`: the index keeps, for each id, the position of its first message.
//
// It also tells a reader which places may have changed since a mark it took (`touched_since`),
// so that one who keeps a copy of the list takes again what changed, not the whole list. Every
// way to change an element goes through a non-const accessor, and each of those counts: the
// element found or indexed, the one added, and, for what may touch any element (iterating
// without const, removing, clearing), everything. A place that was only read through a
// non-const accessor counts as changed too.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "models/records.h"

namespace skiff {

class MessageList {
 public:
  using value_type = ChatMessage;
  using iterator = std::vector<ChatMessage>::iterator;
  using const_iterator = std::vector<ChatMessage>::const_iterator;

  // A point in the list's changes; a mark of another list, or of this one before it was changed
  // as a whole, leads nowhere.
  struct Mark {
    std::uint64_t series = 0;
    std::size_t touched = 0;
  };

  MessageList();
  explicit MessageList(std::vector<ChatMessage> messages);
  // A copy starts a series of its own: a mark of one never leads into the other.
  MessageList(const MessageList& other);
  MessageList& operator=(const MessageList& other);
  MessageList(MessageList&& other) noexcept;
  MessageList& operator=(MessageList&& other) noexcept;

  iterator begin() {
    touch_all();
    return messages_.begin();
  }
  iterator end() {
    touch_all();
    return messages_.end();
  }
  const_iterator begin() const { return messages_.begin(); }
  const_iterator end() const { return messages_.end(); }
  std::size_t size() const { return messages_.size(); }
  bool empty() const { return messages_.empty(); }
  ChatMessage& operator[](std::size_t at) {
    touch(at);
    return messages_[at];
  }
  const ChatMessage& operator[](std::size_t at) const { return messages_[at]; }

  // The first message with that id, or null.
  ChatMessage* find(std::string_view message_id);
  const ChatMessage* find(std::string_view message_id) const;
  // The first message with that id that `also` accepts, or null.
  template <class Also>
  ChatMessage* find(std::string_view message_id, Also&& also) {
    ChatMessage* found = find_from(messages_, message_id, also);
    if (found != nullptr) touch(static_cast<std::size_t>(found - messages_.data()));
    return found;
  }
  template <class Also>
  const ChatMessage* find(std::string_view message_id, Also&& also) const {
    return find_from(messages_, message_id, also);
  }

  // Appends the message; a second message of an id already held is kept after the first, which
  // stays the one found.
  ChatMessage& push_back(ChatMessage message);
  // Replaces the message of that id, or appends it when none is held.
  ChatMessage& upsert(ChatMessage message);
  // Removes the first message of that id and hands it over.
  std::optional<ChatMessage> take(std::string_view message_id);
  // Removes every message `drop` answers true for; answers how many went.
  template <class Drop>
  std::size_t erase_if(Drop&& drop) {
    const std::size_t before = messages_.size();
    std::erase_if(messages_, drop);
    if (messages_.size() != before) reindex();
    touch_all();
    return before - messages_.size();
  }
  void clear();

  const std::vector<ChatMessage>& items() const { return messages_; }
  // Hands the messages over and leaves the list empty.
  std::vector<ChatMessage> release();

  Mark mark() const { return Mark{series_, touched_.size()}; }
  // The places touched since `mark` (in the order touched, a place possibly more than once), or
  // none when the list changed as a whole since then or the mark is not of this list. Places
  // past the end of the list as it was at `mark` are new messages.
  std::optional<std::span<const std::size_t>> touched_since(const Mark& mark) const;

 private:
  // Looked up by the caller's text as it is, without a copy.
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  };

  // A second message of an id is rare (a list is kept free of them), so the ones after the first
  // are walked only when the first is not accepted.
  template <class Messages, class Also>
  auto find_from(Messages& messages, std::string_view message_id, Also& also) const -> decltype(&messages[0]) {
    auto first = at_.find(message_id);
    if (first == at_.end()) return nullptr;
    for (std::size_t at = first->second; at < messages.size(); ++at) {
      if (has_message_id(messages[at], message_id) && also(messages[at])) return &messages[at];
    }
    return nullptr;
  }
  void reindex();
  void touch(std::size_t at);
  // Starts a new series: no earlier mark leads on.
  void touch_all();

  std::vector<ChatMessage> messages_;
  std::unordered_map<std::string, std::size_t, IdHash, std::equal_to<>> at_;
  std::uint64_t series_ = 0;
  std::vector<std::size_t> touched_;
};

}  // namespace skiff
