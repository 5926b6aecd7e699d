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

asio::awaitable<void> tell_device(TransferTaskContext context, Device device, std::string own_device_id,
                                  std::vector<std::string> message_ids) {
  bool reached = false;
  for (const std::string& id : message_ids) {
    for (int attempt = 0;; ++attempt) {
      RemoteTransferStatus report{id, kStatusFailed, std::nullopt, std::nullopt,
                                  std::string(kInterruptedTransferError)};
      Status pushed =
          co_await push_transfer_status(std::move(report), context.http_client, device.ip, own_device_id, device.port);
      if (pushed) break;
      if (reached || attempt == kInterruptedNoticeRetries) co_return;
      co_await sleep_for(kInterruptedNoticeFirstWait * (1 << attempt));
    }
    reached = true;
  }
}

asio::awaitable<void> tell_peers(TransferTaskContext context, std::vector<InterruptedTransfer> transfers) {
  std::shared_ptr<TransferStore> store = context.database;
  auto read_devices = [store] { return store->load_devices(); };
  Result<std::vector<Device>> devices = co_await context.runtime.blocking->run(std::move(read_devices));
  auto read_settings = [store] { return store->load_settings(); };
  Result<Settings> settings = co_await context.runtime.blocking->run(std::move(read_settings));
  if (!devices || !settings) co_return;
  std::map<std::string, std::vector<std::string>> by_device;
  for (InterruptedTransfer& transfer : transfers) {
    by_device[transfer.device_id].push_back(std::move(transfer.message_id));
  }
  for (auto& [device_id, ids] : by_device) {
    for (const Device& device : *devices) {
      if (device.device_id != device_id) continue;
      spawn_task(context.runtime.executor, tell_device(context, device, settings->device_id, std::move(ids)),
                 ReportEscapedException{"interrupted transfer notice"});
      break;
    }
  }
}

}  // namespace

void tell_peers_of_interrupted_transfers(const TransferTaskContext& context,
                                         std::vector<InterruptedTransfer> transfers) {
  if (transfers.empty()) return;
  spawn_task(context.runtime.executor, tell_peers(context, std::move(transfers)),
             ReportEscapedException{"interrupted transfer notice"});
}

}  // namespace skiff
