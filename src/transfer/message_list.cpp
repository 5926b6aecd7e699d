/*
 * Keeps one device's messages with two helpers: an index from id to first position, and a log of
 * the places touched. A mark is the series number plus the log's length, so a reader of the same
 * series gets the log's tail. Whatever removes messages or replaces the whole list must also renew
 * the index and start a new series, since old positions no longer hold.
 */
#include "transfer/message_list.h"

#include <atomic>
#include <utility>

namespace skiff {

namespace {

// Series are told apart across every list of the process.
std::uint64_t next_series() {
  // Counting starts at 1, so a default Mark with series 0 matches no list.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

// A series that has touched far more places than the list holds starts again: a reader behind
// it by then takes the whole list, which costs no more.
constexpr std::size_t kTouchesKept = 4096;

}  // namespace

MessageList::MessageList() : series_(next_series()) {}

MessageList::MessageList(std::vector<ChatMessage> messages) : messages_(std::move(messages)), series_(next_series()) {
  reindex();
}

MessageList::MessageList(const MessageList& other)
    : messages_(other.messages_), at_(other.at_), series_(next_series()) {}

MessageList& MessageList::operator=(const MessageList& other) {
  if (this != &other) {
    messages_ = other.messages_;
    at_ = other.at_;
    touch_all();
  }
  return *this;
}

// The series and its log move along, so marks of the source go on working here. The source gets a
// new series and is cleared, because a moved-from container has no specified content.
MessageList::MessageList(MessageList&& other) noexcept
    : messages_(std::move(other.messages_)),
      at_(std::move(other.at_)),
      series_(std::exchange(other.series_, next_series())),
      touched_(std::move(other.touched_)) {
  other.messages_.clear();
  other.at_.clear();
  other.touched_.clear();
}

MessageList& MessageList::operator=(MessageList&& other) noexcept {
  if (this != &other) {
    messages_ = std::move(other.messages_);
    at_ = std::move(other.at_);
    series_ = std::exchange(other.series_, next_series());
    touched_ = std::move(other.touched_);
    other.messages_.clear();
    other.at_.clear();
    other.touched_.clear();
  }
  return *this;
}

ChatMessage* MessageList::find(std::string_view message_id) {
  auto found = at_.find(message_id);
  if (found == at_.end()) return nullptr;
  touch(found->second);
  return &messages_[found->second];
}

const ChatMessage* MessageList::find(std::string_view message_id) const {
  auto found = at_.find(message_id);
  return found == at_.end() ? nullptr : &messages_[found->second];
}

ChatMessage& MessageList::push_back(ChatMessage message) {
  // The id is read before the message is moved away below. The current size is the new element's
  // position, and try_emplace keeps the first position of a repeated id.
  at_.try_emplace(message.message_id, messages_.size());
  touch(messages_.size());
  return messages_.emplace_back(std::move(message));
}

ChatMessage& MessageList::upsert(ChatMessage message) {
  if (ChatMessage* held = find(message.message_id)) return *held = std::move(message);
  return push_back(std::move(message));
}

std::optional<ChatMessage> MessageList::take(std::string_view message_id) {
  auto found = at_.find(message_id);
  if (found == at_.end()) return std::nullopt;
  const auto at = messages_.begin() + static_cast<std::ptrdiff_t>(found->second);
  ChatMessage taken = std::move(*at);
  messages_.erase(at);
  // Later messages have moved down: taking place 1 of four puts places 2 and 3 at 1 and 2. A
  // second message of the same id is now the one found.
  reindex();
  touch_all();
  return taken;
}

void MessageList::clear() {
  messages_.clear();
  at_.clear();
  touch_all();
}

std::vector<ChatMessage> MessageList::release() {
  std::vector<ChatMessage> taken = std::move(messages_);
  clear();
  return taken;
}

std::optional<std::span<const std::size_t>> MessageList::touched_since(const Mark& mark) const {
  if (mark.series != series_ || mark.touched > touched_.size()) return std::nullopt;
  // With the log 0, 3, 3 and a mark at 1, the answer is 3, 3. The span points into the log, so it
  // holds only until the next touch.
  return std::span<const std::size_t>(touched_).subspan(mark.touched);
}

void MessageList::touch(std::size_t at) {
  // Bounds the log: with 100 messages it starts again at 4096 + 400 = 4496 entries.
  if (touched_.size() >= kTouchesKept + 4 * messages_.size()) touch_all();
  touched_.push_back(at);
}

void MessageList::touch_all() {
  series_ = next_series();
  touched_.clear();
}

void MessageList::reindex() {
  at_.clear();
  at_.reserve(messages_.size());
  for (std::size_t at = 0; at < messages_.size(); ++at) at_.try_emplace(messages_[at].message_id, at);
}

}  // namespace skiff
