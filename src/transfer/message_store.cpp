/*
 * Keeps chat messages in memory as one vector per device and applies status and progress changes
 * to them. A change is made under the write lock and copied; once the lock is released, the copy
 * goes to `persist_and_emit`, which saves it and then announces it. Changes that are refused, or
 * that name an unknown message, end before that step, so they cause neither a save nor an event.
 * Removing a device also clears the transfer table entries of its messages.
 */
#include "transfer/message_store.h"

#include <algorithm>

#include "transfer/table_ops.h"

namespace skiff {

namespace asio = boost::asio;

namespace {

// The pointer refers into the vector, so it holds only while the caller keeps the lock and nothing
// is added to or removed from the list.
ChatMessage* find_message(std::vector<ChatMessage>& list, const std::string& message_id) {
  auto found = std::find_if(list.begin(), list.end(), [&](const ChatMessage& m) { return m.message_id == message_id; });
  return found == list.end() ? nullptr : &*found;
}

ChatMessage* find_in_device(DeviceMessages& messages, const std::string& device_id, const std::string& message_id) {
  auto list = messages.find(device_id);
  return list == messages.end() ? nullptr : find_message(list->second, message_id);
}

// Paused is not final: a paused transfer can still take any status, while `set_transfer_status`
// lets a final one go back to pending only.
bool is_final_status(const std::string& status) {
  return status == kStatusCompleted || status == kStatusFailed || status == kStatusCanceled;
}

// Replacing in place keeps the message's position, so a repeated id neither duplicates an entry
// nor reorders the list.
void upsert_into(std::vector<ChatMessage>& list, ChatMessage message) {
  if (ChatMessage* existing = find_message(list, message.message_id)) {
    *existing = std::move(message);
  } else {
    list.push_back(std::move(message));
  }
}

}  // namespace

asio::awaitable<void> persist_and_emit(TransferTaskContext context, ChatMessage message) {
  // The save is awaited before the event goes out, so listeners are not told of a change whose
  // save has yet to run.
  co_await persist_chat_message(context, message);
  emit_chat_message_updated(*context.app_handle, message);
}

asio::awaitable<void> upsert_memory_message(SharedDeviceMessages store, std::string device_id, ChatMessage message) {
  auto access = co_await store->write();
  // Indexing creates an empty list for a device seen for the first time; the read functions use
  // `find` instead, so asking about an unknown device adds nothing.
  upsert_into((*access)[device_id], std::move(message));
}

asio::awaitable<void> add_transfer_message(TransferTaskContext context, ChatMessage message) {
  co_await upsert_memory_message(context.device_messages, message.device_id, message);
  co_await persist_and_emit(context, std::move(message));
}

asio::awaitable<std::vector<ChatMessage>> get_device_messages(SharedDeviceMessages store, std::string device_id) {
  auto access = co_await store->read();
  auto list = access->find(device_id);
  if (list == access->end()) co_return std::vector<ChatMessage>{};
  // The list is copied while the read lock is held; later changes in the store do not show in the
  // caller's vector.
  co_return list->second;
}

asio::awaitable<bool> is_message_paused(SharedDeviceMessages store, std::string device_id, std::string message_id) {
  auto access = co_await store->read();
  auto list = access->find(device_id);
  if (list == access->end()) co_return false;
  for (const ChatMessage& message : list->second) {
    if (message.message_id == message_id) co_return message.status == kStatusPaused;
  }
  co_return false;
}

asio::awaitable<bool> has_active_transfers(SharedDeviceMessages store) {
  auto access = co_await store->read();
  for (const auto& [device, list] : *access) {
    for (const ChatMessage& message : list) {
      if (is_active_file_transfer(message)) {
        co_return true;
      }
    }
  }
  co_return false;
}

asio::awaitable<bool> move_device_messages(SharedDeviceMessages store, std::string old_device_id,
                                           std::string new_device_id) {
  if (old_device_id == new_device_id) co_return false;
  auto access = co_await store->write();
  auto old_list = access->find(old_device_id);
  // An unknown old device still answers true: only equal ids count as no move. No list is created
  // for the new id in this case.
  if (old_list == access->end()) co_return true;
  std::vector<ChatMessage> moved = std::move(old_list->second);
  access->erase(old_list);
  std::vector<ChatMessage>& target = (*access)[new_device_id];
  // On a shared id the moved copy wins but takes the place of the existing one. Moving A, B into a
  // list of B, C gives B, C, A, with B's content from the old device.
  for (ChatMessage& message : moved) {
    message.device_id = new_device_id;
    upsert_into(target, std::move(message));
  }
  co_return true;
}

asio::awaitable<void> forget_device_transfers(TransferTaskContext context, std::string device_id) {
  std::vector<ChatMessage> removed;
  {
    auto access = co_await context.device_messages->write();
    auto list = access->find(device_id);
    if (list != access->end()) {
      // The messages are moved out so that their ids outlive the list, and the tables below are
      // cleaned without holding the message lock.
      removed = std::move(list->second);
      access->erase(list);
    }
  }
  for (const ChatMessage& message : removed) {
    const std::string& id = message.message_id;
    co_await erase_entry(context.outgoing_jobs, id);
    {
      auto access = co_await context.job_controls->write();
      auto found = access->find(id);
      if (found != access->end()) {
        // A job still holding this control sees it canceled, with no pause or pending resume left
        // set beside that.
        found->second->canceled = true;
        found->second->paused = false;
        found->second->resume_pending = false;
        access->erase(found);
      }
    }
    co_await erase_entry(context.canceled_transfers, id);
    co_await erase_entry(context.paused_transfers, id);
    co_await erase_entry(context.receive_locks, id);
    co_await erase_entry(context.receive_sessions, id);
    co_await erase_entry(context.progress_emitted_at, id);
  }
}

asio::awaitable<void> set_transfer_status(TransferTaskContext context, std::string device_id, std::string message_id,
                                          std::string status, std::optional<std::string> error) {
  std::optional<ChatMessage> changed;
  {
    auto access = co_await context.device_messages->write();
    ChatMessage* message = find_in_device(*access, device_id, message_id);
    if (message == nullptr) co_return;
    // Failed to pending passes and restarts the transfer's display; completed to failed, or
    // completed to completed again, changes nothing.
    if (is_final_status(message->status) && status != kStatusPending) co_return;
    message->status = status;
    if (status == kStatusPending) message->progress = 0.0f;
    // A speed describes bytes in motion, so it is dropped for each status listed here; other
    // statuses, such as transferring, keep the last one.
    if (status == kStatusPending || status == kStatusPaused || status == kStatusFailed || status == kStatusCanceled ||
        status == kStatusCompleted) {
      message->speed.reset();
    }
    // The error is replaced even when none is given, so a retry does not carry the previous
    // failure's text.
    message->error = std::move(error);
    // `message` points into the locked list and must not be used after this block; the copy is
    // what gets saved.
    changed = *message;
  }
  co_await persist_and_emit(context, std::move(*changed));
}

asio::awaitable<void> update_transfer_progress(TransferTaskContext context, std::string device_id,
                                               std::string message_id, float progress,
                                               std::optional<std::uint64_t> speed) {
  std::optional<ChatMessage> changed;
  {
    auto access = co_await context.device_messages->write();
    ChatMessage* message = find_in_device(*access, device_id, message_id);
    if (message == nullptr) co_return;
    if (message->status == kStatusPaused || is_final_status(message->status)) co_return;
    // The comparison is written so that NaN fails it and becomes 0, as -5 does; 140 becomes 100.
    float clamped = progress >= 0.0f ? std::min(progress, 100.0f) : 0.0f;
    // Late or reordered reports cannot move a running bar back: at 60, a report of 40 stays 60. A
    // pending message takes 40, since its transfer may be starting over.
    if (message->status != kStatusPending) clamped = std::max(clamped, message->progress.value_or(0.0f));
    message->progress = clamped;
    message->speed = speed;
    changed = *message;
  }
  co_await persist_and_emit(context, std::move(*changed));
}

}  // namespace skiff
