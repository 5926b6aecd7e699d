#include "transfer/receive/published_outcome.h"

#include <boost/asio/co_spawn.hpp>

#include "transfer/wire/control_delivery.h"
#include "util/async_runtime.h"

namespace skiff {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> push_published(TransferTaskContext context, std::string sender_id, std::string message_id) {
  std::shared_ptr<TransferStore> store = context.database;
  auto read_devices = [store] { return store->load_devices(); };
  auto devices = co_await context.runtime.blocking->run(std::move(read_devices));
  auto read_settings = [store] { return store->load_settings(); };
  auto settings = co_await context.runtime.blocking->run(std::move(read_settings));
  if (!devices || !settings) co_return;
  for (const Device& device : *devices) {
    if (device.device_id != sender_id) continue;
    RemoteTransferStatus report{message_id, kStatusCompleted, 100.0f, std::nullopt, std::nullopt};
    (void)co_await push_transfer_status(std::move(report), context.http_client, device.ip, settings->device_id,
                                        device.port);
    co_return;
  }
}

}  // namespace

void tell_sender_published(const TransferTaskContext& context, const ChatMessage& received) {
  asio::co_spawn(context.runtime.executor, push_published(context, received.device_id, received.message_id),
                 ReportEscapedException{"published status push"});
}

bool is_published_here(const ChatMessage& message, const std::string& new_status) {
  return (new_status == kStatusCanceled || new_status == kStatusPending) && message.direction == kDirectionReceive &&
         message.status == kStatusCompleted;
}

bool completion_overrides(const ChatMessage& local, const std::string& reported_status) {
  return reported_status == kStatusCompleted && local.direction == kDirectionSend &&
         (local.status == kStatusCanceled || local.status == kStatusFailed);
}

}  // namespace skiff
