#include "transfer/message_list.h"

#include <utility>

namespace skiff {

MessageList::MessageList(std::vector<ChatMessage> messages) : messages_(std::move(messages)) { reindex(); }

ChatMessage* MessageList::find(std::string_view message_id) {
  auto found = at_.find(message_id);
  return found == at_.end() ? nullptr : &messages_[found->second];
}

const ChatMessage* MessageList::find(std::string_view message_id) const {
  auto found = at_.find(message_id);
  return found == at_.end() ? nullptr : &messages_[found->second];
}

ChatMessage& MessageList::push_back(ChatMessage message) {
  at_.try_emplace(message.message_id, messages_.size());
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
  reindex();
  return taken;
}

void MessageList::clear() {
  messages_.clear();
  at_.clear();
}

std::vector<ChatMessage> MessageList::release() {
  std::vector<ChatMessage> taken = std::move(messages_);
  clear();
  return taken;
}

void MessageList::reindex() {
  at_.clear();
  at_.reserve(messages_.size());
  for (std::size_t at = 0; at < messages_.size(); ++at) at_.try_emplace(messages_[at].message_id, at);
}

}  // namespace skiff
