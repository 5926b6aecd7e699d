/*
 * Applies upserts, status changes and progress reports to the per-device message lists and gives
 * each change a number. The number is drawn while the store is still locked, then passed with a
 * copy of the message to `persist_and_emit` after the lock is released, so overlapping saves can
 * be told apart by the order of their changes. Reports of a moving transfer also start a delayed
 * check that clears the speed if nothing has changed since. Removing a device hands its messages
 * one by one to `forget_message_transfer`.
 */
#include "transfer/message_table.h"

#include "transfer/message_removal.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "transfer/speed_meter.h"
#include "transfer/table_ops.h"
#include "util/async_runtime.h"
#include "util/task_strand.h"

namespace skiff {

namespace asio = boost::asio;

namespace {

// The result points into the device's list, so callers use it only under the lock they hold and
// copy the message before letting go.
ChatMessage* find_in_device(DeviceMessages& messages, const std::string& device_id, const std::string& message_id) {
  auto list = messages.find(device_id);
  return list == messages.end() ? nullptr : list->second.find(message_id);
}

}  // namespace

asio::awaitable<std::uint64_t> upsert_memory_message(SharedDeviceMessages store, std::string device_id,
                                                     ChatMessage message) {
  auto access = co_await store->write();
  (*access)[device_id].upsert(std::move(message));
  // Drawn before the write lock is released, so no other change to the store can slip in between
  // this change and its number.
  co_return next_change_number();
}

asio::awaitable<void> add_transfer_message(TransferTaskContext context, ChatMessage message) {
  // The message is passed as a copy here because the same content is still needed for the save
  // below.
  const std::uint64_t change = co_await upsert_memory_message(context.device_messages, message.device_id, message);
  co_await persist_and_emit(context, std::move(message), change);
}

asio::awaitable<TakenCopies> take_device_messages(SharedDeviceMessages store, std::string device_id) {
  auto access = co_await store->read();
  TakenCopies taken;
  // The read lock keeps writers out while the number and the copies are taken, so the copies match
  // the store as it stood at that number. A device without a list still gets a number, with no
  // copies.
  taken.taken = next_change_number();
  auto list = access->find(device_id);
  if (list != access->end()) taken.copies = list->second.items();
  co_return taken;
}

asio::awaitable<std::vector<ChatMessage>> get_device_messages(SharedDeviceMessages store, std::string device_id) {
  TakenCopies taken = co_await take_device_messages(std::move(store), std::move(device_id));
  co_return std::move(taken.copies);
}

asio::awaitable<std::string> get_message_status(SharedDeviceMessages store, std::string device_id,
                                                std::string message_id) {
  auto access = co_await store->read();
  auto list = access->find(device_id);
  if (list == access->end()) co_return std::string();
  const ChatMessage* message = list->second.find(message_id);
  // The status is returned as a copy, so it stays readable after the lock is gone, but it may be
  // outdated by the time the caller acts on it.
  co_return message ? message->status : std::string();
}

asio::awaitable<bool> is_message_paused(SharedDeviceMessages store, std::string device_id, std::string message_id) {
  const std::string status = co_await get_message_status(std::move(store), std::move(device_id), std::move(message_id));
  co_return status == kStatusPaused;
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
  if (old_list == access->end()) co_return true;
  // The messages are taken out and the old entry erased before the new device's list is looked up,
  // so the two lists are never edited side by side. All of it happens under one write lock, so
  // readers see the messages under the old id or the new one, not halfway.
  std::vector<ChatMessage> moved = old_list->second.release();
  access->erase(old_list);
  MessageList& target = (*access)[new_device_id];
  for (ChatMessage& message : moved) {
    // The message's own device id has to follow the move, since `add_transfer_message` picks the
    // list by that field.
    message.device_id = new_device_id;
    target.upsert(std::move(message));
  }
  co_return true;
}

asio::awaitable<void> forget_device_transfers(TransferTaskContext context, std::string device_id) {
  std::vector<ChatMessage> removed;
  {
    auto access = co_await context.device_messages->write();
    auto list = access->find(device_id);
    if (list != access->end()) {
      removed = list->second.release();
      access->erase(list);
    }
  }
  // The write lock is released by now, and the loop owns the messages, so each id can be moved
  // into the call that cleans its tables.
  for (ChatMessage& message : removed) {
    co_await forget_message_transfer(context, std::move(message.message_id));
  }
}

asio::awaitable<std::optional<MessageChange>> change_transfer_status(TransferTaskContext context,
                                                                     std::string device_id, std::string message_id,
                                                                     std::string status,
                                                                     std::optional<std::string> error) {
  auto access = co_await context.device_messages->write();
  ChatMessage* message = find_in_device(*access, device_id, message_id);
  if (message == nullptr) co_return std::nullopt;
  // A refused status and a missing message give the same empty answer; in both cases memory is
  // unchanged and no change number is used up.
  if (!takes_status(message->status, status)) co_return std::nullopt;
  message->status = status;
  if (status == kStatusPending) message->progress = 0.0f;
  if (status == kStatusPending || status == kStatusPaused || status == kStatusFailed || status == kStatusCanceled ||
      status == kStatusCompleted) {
    message->speed.reset();
  }
  // Assigned even when empty, which clears the error of an earlier attempt.
  message->error = std::move(error);
  co_return MessageChange{*message, next_change_number()};
}

asio::awaitable<void> set_transfer_status(TransferTaskContext context, std::string device_id, std::string message_id,
                                          std::string status, std::optional<std::string> error) {
  std::optional<MessageChange> changed =
      co_await change_transfer_status(context, std::move(device_id), std::move(message_id), std::move(status),
                                      std::move(error));
  // The lock was held inside `change_transfer_status` and ended with it, so the save does not keep
  // other users of the store waiting.
  if (changed) co_await persist_and_emit(context, std::move(changed->message), changed->change);
}

asio::awaitable<void> confirm_transfer_completed(TransferTaskContext context, std::string device_id,
                                                 std::string message_id) {
  std::optional<ChatMessage> changed;
  std::uint64_t change = 0;
  {
    auto access = co_await context.device_messages->write();
    ChatMessage* message = find_in_device(*access, device_id, message_id);
    // `takes_status` is not asked here, because the receiver's word outranks a final status
    // recorded on this side. Only a message already completed is left alone, so a repeated
    // confirmation causes no second save or event.
    if (message == nullptr || message->status == kStatusCompleted) co_return;
    message->status = kStatusCompleted;
    message->progress = 100.0f;
    message->speed.reset();
    message->error.reset();
    changed = *message;
    change = next_change_number();
  }
  co_await persist_and_emit(context, std::move(*changed), change);
}

asio::awaitable<void> update_transfer_progress(TransferTaskContext context, std::string device_id,
                                               std::string message_id, float progress,
                                               std::optional<std::uint64_t> speed) {
  std::optional<ChatMessage> changed;
  std::uint64_t change = 0;
  {
    auto access = co_await context.device_messages->write();
    ChatMessage* message = find_in_device(*access, device_id, message_id);
    if (message == nullptr) co_return;
    // A report still on its way when the transfer was paused or ended must not bring back the
    // speed that the status change cleared.
    if (message->status == kStatusPaused || is_final_status(message->status)) co_return;
    // NaN fails the comparison and counts as 0, like a negative value; anything above 100 becomes
    // 100.
    float clamped = progress >= 0.0f ? std::min(progress, 100.0f) : 0.0f;
    // At 70, a report of 55 leaves 70 while transferring; a pending message drops to 55.
    if (message->status != kStatusPending) clamped = std::max(clamped, message->progress.value_or(0.0f));
    message->progress = clamped;
    message->speed = speed;
    changed = *message;
    change = next_change_number();
  }
  // Must come before the next line, which moves the message out of `changed`.
  watch_for_stall(context, device_id, *changed);
  co_await persist_and_emit(context, std::move(*changed), change);
}

asio::awaitable<void> show_incoming_flow(TransferTaskContext context, std::string device_id, std::string message_id,
                                         float progress, std::optional<std::uint64_t> speed) {
  std::optional<MessageChange> changed;
  {
    auto access = co_await context.device_messages->write();
    ChatMessage* message = find_in_device(*access, device_id, message_id);
    if (message == nullptr || message->direction != kDirectionReceive) co_return;
    // Unlike `update_transfer_progress`, this also turns a pending message into a transferring
    // one, so the accepted starting statuses are named one by one.
    if (message->status != kStatusPending && message->status != kStatusTransferring) co_return;
    message->status = kStatusTransferring;
    // The earlier progress is kept for a pending message too: with 30 shown, a report of 10 stays
    // 30, and one of 120 becomes 100.
    message->progress = std::max(std::clamp(progress, 0.0f, 100.0f), message->progress.value_or(0.0f));
    message->speed = speed;
    changed = MessageChange{*message, next_change_number()};
  }
  watch_for_stall(context, device_id, changed->message);
  co_await persist_and_emit(context, std::move(changed->message), changed->change);
}

namespace {

// The parameters are taken by value because this runs after the caller has returned and its
// references may be gone. `progress` and `speed` are the reported values that the message is
// compared with after the wait.
asio::awaitable<void> forget_stalled_speed(TransferTaskContext context, std::string device_id, std::string message_id,
                                           float progress, std::uint64_t speed, std::chrono::milliseconds after) {
  asio::steady_timer timer(context.runtime.executor);
  timer.expires_after(after);
  auto [waited] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // An error means the wait did not run its course, so nothing can be said about a stall and the
  // speed stays.
  if (waited) co_return;
  std::optional<MessageChange> changed;
  {
    auto access = co_await context.device_messages->write();
    ChatMessage* message = find_in_device(*access, device_id, message_id);
    // Exact comparison works because both values were copied from the stored message. If 40 at
    // speed 1000 was reported and the message now shows 41, this check ends without a change; the
    // later report started its own. A speed already cleared also counts as different.
    if (message == nullptr || message->status != kStatusTransferring || message->progress != progress ||
        message->speed != speed) {
      co_return;
    }
    message->speed.reset();
    changed = MessageChange{*message, next_change_number()};
  }
  co_await persist_and_emit(context, std::move(changed->message), changed->change);
}

}  // namespace

void watch_for_stall(const TransferTaskContext& context, const std::string& device_id, const ChatMessage& reported) {
  // Without a speed above 0 there is nothing to clear later, and the progress must be present
  // because it is dereferenced below.
  if (reported.status != kStatusTransferring || reported.speed.value_or(0) == 0 || !reported.progress) return;
  auto watch = forget_stalled_speed(context, device_id, reported.message_id, *reported.progress, *reported.speed,
                                    kStalledAfter);
  // Each qualifying report starts its own task, so several may be waiting for one message; those
  // whose values have been overtaken end without effect.
  spawn_task(context.runtime.executor, std::move(watch), ReportEscapedException{"stalled speed watch"});
}

}  // namespace skiff
