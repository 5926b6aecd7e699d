#include "transfer/message_removal.h"

#include <vector>

#include "transfer/message_table.h"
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
      found->second->cancel();
      access->erase(found);
    }
  }
  co_await erase_entry(context.canceled_transfers, id);
  co_await erase_entry(context.paused_transfers, id);
  co_await erase_entry(context.receive_locks, id);
  co_await erase_entry(context.receive_sessions, id);
  co_await erase_entry(context.progress_emitted_at, id);
}

asio::awaitable<void> forget_all_device_transfers(TransferTaskContext context) {
  std::vector<std::string> devices;
  {
    auto access = co_await context.device_messages->read();
    for (const auto& entry : *access) devices.push_back(entry.first);
  }
  for (std::string& device : devices) co_await forget_device_transfers(context, std::move(device));
}

}  // namespace skiff
