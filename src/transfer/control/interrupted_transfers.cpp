/*
 * Tells other devices that transfers with them ended as failed, in background tasks on the
 * runtime's executor. The entry point spawns one task that reads the saved devices and settings,
 * groups the message ids by device and spawns a further task for each known device. That task
 * reads each message's status again just before pushing. The stop sender is shared by these tasks,
 * so its lifetime marks the end of the work.
 */
#include "transfer/control/interrupted_transfers.h"

#include <map>
#include <string>

#include "transfer/wire/control_delivery.h"
#include "util/async_runtime.h"
#include "util/sleep.h"
#include "util/task_strand.h"

namespace skiff {

namespace asio = boost::asio;

namespace {

// Whether the transfer is still failed here (a store that cannot answer counts as failed).
asio::awaitable<bool> still_failed(TransferTaskContext context, std::string message_id) {
  // The read runs on the blocking pool so that it does not hold up the executor; a message without
  // a stored row counts as failed too.
  std::shared_ptr<TransferStore> store = context.database;
  auto read = [store, message_id] { return store->get_chat_message(message_id); };
  Result<std::optional<ChatMessage>> stored = co_await context.runtime.blocking->run(std::move(read));
  co_return !stored || !*stored || (*stored)->status == kStatusFailed;
}

asio::awaitable<void> tell_device(TransferTaskContext context, Device device, std::string own_device_id,
                                  std::vector<std::string> message_ids,
                                  [[maybe_unused]] std::shared_ptr<StopSender> told) {  // held until the task ends
  bool reached = false;
  for (const std::string& id : message_ids) {
    for (int attempt = 0;; ++attempt) {
      if (!co_await still_failed(context, id)) break;
      RemoteTransferStatus report{id, kStatusFailed, std::nullopt, std::nullopt,
                                  std::string(kInterruptedTransferError)};
      Status pushed =
          co_await push_transfer_status(std::move(report), context.http_client, device.ip, own_device_id, device.port);
      if (pushed) break;
      // For the first notice `attempt` runs from 0 to 5: the waits are 1000 ms times 1, 2, 4, 8
      // and 16, 31 seconds in all, and the sixth failed push ends the task.
      if (reached || attempt == kInterruptedNoticeRetries) co_return;
      co_await sleep_for(kInterruptedNoticeFirstWait * (1 << attempt));
    }
    reached = true;
  }
}

asio::awaitable<void> tell_peers(TransferTaskContext context, std::vector<InterruptedTransfer> transfers,
                                 std::shared_ptr<StopSender> told) {
  std::shared_ptr<TransferStore> store = context.database;
  auto read_devices = [store] { return store->load_devices(); };
  Result<std::vector<Device>> devices = co_await context.runtime.blocking->run(std::move(read_devices));
  auto read_settings = [store] { return store->load_settings(); };
  Result<Settings> settings = co_await context.runtime.blocking->run(std::move(read_settings));
  // Without the device rows there is no address, and without the settings no own id to report
  // under, so nobody is told.
  if (!devices || !settings) co_return;
  std::map<std::string, std::vector<std::string>> by_device;
  for (InterruptedTransfer& transfer : transfers) {
    by_device[transfer.device_id].push_back(std::move(transfer.message_id));
  }
  for (auto& [device_id, ids] : by_device) {
    for (const Device& device : *devices) {
      if (device.device_id != device_id) continue;
      // The ids are moved out here, so the loop has to stop at the first matching row. The task
      // gets its copy of `told` before this coroutine drops its own, which keeps the signal from
      // firing early.
      spawn_task(context.runtime.executor,
                 tell_device(context, device, settings->device_id, std::move(ids), told),
                 ReportEscapedException{"interrupted transfer notice"});
      break;
    }
  }
}

}  // namespace

StopReceiver tell_peers_of_interrupted_transfers(const TransferTaskContext& context,
                                                 std::vector<InterruptedTransfer> transfers) {
  // The signal fires when the last task holding it ends.
  auto [sender, receiver] = make_stop_signal();
  // No task is spawned for an empty list, and the sender ends with this scope.
  if (transfers.empty()) return receiver;
  auto told = std::make_shared<StopSender>(std::move(sender));
  spawn_task(context.runtime.executor, tell_peers(context, std::move(transfers), std::move(told)),
             ReportEscapedException{"interrupted transfer notice"});
  return receiver;
}

}  // namespace skiff
