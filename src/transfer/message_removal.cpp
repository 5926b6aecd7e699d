/*
 * Takes messages out of the in-memory store, clears the transfer tables of what they hold under a
 * message id, and discards partial downloads. Each lock taken here is released before another
 * table or the stored rows are awaited, so a slow step does not hold up other users of the table.
 * Bulk work runs on copies of messages or device ids, which stay valid while the store changes.
 */
#include "transfer/message_removal.h"

#include <unordered_set>
#include <vector>

#include "transfer/message_table.h"
#include "transfer/receive/partial_downloads.h"
#include "transfer/table_ops.h"

namespace skiff {

namespace asio = boost::asio;

asio::awaitable<std::optional<ChatMessage>> take_memory_message(TransferTaskContext context, std::string device_id,
                                                                std::string message_id) {
  {
    auto access = co_await context.device_messages->write();
    auto list = access->find(device_id);
    if (list != access->end()) {
      if (std::optional<ChatMessage> taken = list->second.take(message_id)) co_return taken;
    }
  }
  // Reached when the device has no list or its list lacks the id; the write lock is already
  // released, so the store read blocks nobody.
  Result<std::optional<ChatMessage>> stored = co_await stored_message(context, message_id);
  if (!stored) co_return std::nullopt;
  co_return std::move(*stored);
}

asio::awaitable<void> forget_message_transfer(TransferTaskContext context, std::string id) {
  co_await erase_entry(context.outgoing_jobs, id);
  {
    auto access = co_await context.job_controls->write();
    auto found = access->find(id);
    if (found != access->end()) {
      // Cancel comes before the erase, because afterwards the control can no longer be found by
      // id.
      found->second->cancel();
      access->erase(found);
    }
  }
  co_await erase_entry(context.canceled_transfers, id);
  co_await erase_entry(context.paused_transfers, id);
  co_await erase_entry(context.receive_locks, id);
  co_await erase_entry(context.receive_sessions, id);
  co_await erase_entry(context.progress_emitted_at, id);
  co_await erase_entry(context.incoming_files, id);
}

asio::awaitable<void> discard_unfinished_downloads(TransferTaskContext context, std::filesystem::path receive_dir,
                                                   std::vector<ChatMessage> messages) {
  // A file that any copy shows completed is never touched (memory runs ahead of the store).
  std::unordered_set<std::string> done;
  for (const ChatMessage& message : messages) {
    if (message.status == kStatusCompleted) done.insert(message.message_id);
  }
  for (ChatMessage& message : messages) {
    if (message.direction != kDirectionReceive || message.file_type == kFileTypeText) continue;
    if (!done.insert(message.message_id).second) continue;
    co_await discard_partial_download(context, receive_dir, std::move(message));
  }
}

asio::awaitable<std::vector<ChatMessage>> incoming_files_in_memory(TransferTaskContext context) {
  std::vector<ChatMessage> files;
  auto access = co_await context.device_messages->read();
  for (const auto& [device, list] : *access) {
    for (const ChatMessage& message : list) {
      if (message.direction == kDirectionReceive && message.file_type != kFileTypeText) files.push_back(message);
    }
  }
  co_return files;
}

asio::awaitable<void> forget_all_device_transfers(TransferTaskContext context) {
  // The ids are copied out first because `forget_device_transfers` needs the write lock and erases
  // from the map being walked here.
  std::vector<std::string> devices;
  {
    auto access = co_await context.device_messages->read();
    for (const auto& entry : *access) devices.push_back(entry.first);
  }
  for (std::string& device : devices) co_await forget_device_transfers(context, std::move(device));
}

}  // namespace skiff
