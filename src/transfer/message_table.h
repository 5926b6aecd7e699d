#pragma once

// The in-memory message store: the chat messages of this run per peer device, in creation
// order, and the status and progress rules of this instance's own changes. Every change is made
// under the write lock of `device_messages` first; after the lock is released the changed
// message is saved and then announced as "chat-message-updated". Nothing here reports failure.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "models/records.h"
#include "transfer/transfer_manager.h"

namespace skiff {

using SharedDeviceMessages = std::shared_ptr<AsyncShared<DeviceMessages>>;

// Replaces the message with the same id in the device's list (keeping its place) or appends it;
// answers the change's number for its save (see MessageSaveOrder).
boost::asio::awaitable<std::uint64_t> upsert_memory_message(SharedDeviceMessages store, std::string device_id,
                                                   ChatMessage message);
// Upserts under the message's own device id, then saves and emits it.
boost::asio::awaitable<void> add_transfer_message(TransferTaskContext context, ChatMessage message);
boost::asio::awaitable<std::vector<ChatMessage>> get_device_messages(SharedDeviceMessages store, std::string device_id);
// The device's copies and a change number taken with them, for a write-back of them
// (`write_back_messages`).
struct TakenCopies {
  std::vector<ChatMessage> copies;
  std::uint64_t taken = 0;
};
boost::asio::awaitable<TakenCopies> take_device_messages(SharedDeviceMessages store, std::string device_id);
// The status of the message in the device's list; empty when it is not there.
boost::asio::awaitable<std::string> get_message_status(SharedDeviceMessages store, std::string device_id,
                                                       std::string message_id);
boost::asio::awaitable<bool> is_message_paused(SharedDeviceMessages store, std::string device_id,
                                               std::string message_id);
// Whether any file transfer in memory is pending, transferring or paused.
boost::asio::awaitable<bool> has_active_transfers(SharedDeviceMessages store);
// Moves a device's messages to a new id; false (and nothing done) when the ids are equal.
boost::asio::awaitable<bool> move_device_messages(SharedDeviceMessages store, std::string old_device_id,
                                                  std::string new_device_id);
// Drops the device's list and every per-message table entry of its messages; a removed job
// control is canceled so that a running job stops.
boost::asio::awaitable<void> forget_device_transfers(TransferTaskContext context, std::string device_id);

// This instance's own status change of a message in the given device's list. A final message
// ("completed", "failed", "canceled") only reopens as "pending".
boost::asio::awaitable<void> set_transfer_status(TransferTaskContext context, std::string device_id,
                                                 std::string message_id, std::string status,
                                                 std::optional<std::string> error);
// The change of `set_transfer_status` in memory alone: none when it is refused or the message is
// not there; the caller saves and emits what it answers.
boost::asio::awaitable<std::optional<MessageChange>> change_transfer_status(TransferTaskContext context,
                                                                            std::string device_id,
                                                                            std::string message_id,
                                                                            std::string status,
                                                                            std::optional<std::string> error);
// The receiver has confirmed the published file: "completed" with progress 100 and no speed,
// also over a "canceled" or "failed" that this side recorded while the last chunk was on its way.
boost::asio::awaitable<void> confirm_transfer_completed(TransferTaskContext context, std::string device_id,
                                                        std::string message_id);
// After a report of a running transfer with a speed, in the device's list: when the message has
// neither moved on nor changed its speed within kStalledAfter of the report, it stops showing a
// speed (saved and announced), keeping its status and progress. Runs as a task of its own;
// nothing waits for it.
void watch_for_stall(const TransferTaskContext& context, const std::string& device_id, const ChatMessage& reported);
// A progress report of a running transfer: clamped to 0..100, never lowered unless pending;
// ignored for paused and final messages. A report with a speed is watched for a stall.
boost::asio::awaitable<void> update_transfer_progress(TransferTaskContext context, std::string device_id,
                                                      std::string message_id, float progress,
                                                      std::optional<std::uint64_t> speed);
// Bytes of an incoming file are arriving: its message, pending or transferring, shows
// "transferring" with their speed (none while the meter has not measured yet), and its progress
// never goes down. A paused or final message, or one not in the device's list, is left alone.
boost::asio::awaitable<void> show_incoming_flow(TransferTaskContext context, std::string device_id,
                                                std::string message_id, float progress,
                                                std::optional<std::uint64_t> speed);

}  // namespace skiff
