#include "transfer/send/job_queue.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "transfer/message_table.h"
#include "transfer/send/file_facts.h"
#include "transfer/table_ops.h"
#include "transfer/wire/control_delivery.h"
#include "util/async_runtime.h"
#include "util/sleep.h"
#include "util/task_strand.h"

namespace skiff {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace detail {

asio::awaitable<bool> is_current_control(SharedTable<std::shared_ptr<JobControl>> controls, std::string message_id,
                                         std::shared_ptr<JobControl> control) {
  auto access = co_await controls->read();
  auto found = access->find(message_id);
  co_return found != access->end() && found->second == control;
}

// Whether a cancel of the message is known here: the job's flag (a local cancel, the peer's
// cancel control, a forgotten device) or the status (the peer's "canceled" push). The peer's own
// cancel may still be on its way when its refusal of a chunk arrives, so it is given a moment.
asio::awaitable<bool> cancel_is_known(TransferTaskContext context, OutgoingJob job,
                                      std::shared_ptr<JobControl> control) {
  constexpr std::chrono::milliseconds kLook{50};
  for (auto waited = std::chrono::milliseconds(0);; waited += kLook) {
    if (control->canceled.load()) co_return true;
    const std::string status = co_await get_message_status(context.device_messages, job.device_id, job.message_id);
    if (status == kStatusCanceled) co_return true;
    if (waited >= kPeerCancelGrace) co_return false;
    co_await sleep_for(kLook);
  }
}

// Makes `control` the message's JobControl; the replaced one is canceled, and its run's end, when
// that had begun, is waited for (the run takes the end lock before it looks whether it is still
// the current one, so after the swap it either ends quietly or has already begun).
asio::awaitable<void> replace_job_control(SharedTable<std::shared_ptr<JobControl>> controls, std::string message_id,
                                          std::shared_ptr<JobControl> control) {
  std::shared_ptr<JobControl> replaced;
  {
    auto access = co_await controls->write();
    replaced = std::exchange((*access)[message_id], control);
  }
  if (!replaced || replaced == control) co_return;
  replaced->cancel();
  AsyncMutex::Guard ended = co_await replaced->end_lock.lock();
}

asio::awaitable<std::optional<OutgoingJob>> held_job(SharedTable<OutgoingJob> jobs, std::string message_id) {
  auto access = co_await jobs->read();
  auto found = access->find(message_id);
  if (found == access->end()) co_return std::nullopt;
  co_return found->second;
}

// Deletes the file; a file that is gone (or whose existence cannot be told) counts as deleted.
bool delete_picked_copy(const fs::path& path) {
  std::error_code ec;
  if (fs::remove(path, ec) && !ec) return true;
  std::error_code exists_ec;
  const bool exists = fs::exists(path, exists_ec);
  return exists_ec || !exists;
}

}  // namespace detail

asio::awaitable<void> queue_transfer_job(std::shared_ptr<TransferManager> manager, OutgoingJob job) {
  const std::string id = job.message_id;
  co_await store_entry(manager->outgoing_jobs, id, job);
  co_await erase_entry(manager->canceled_transfers, id);
  co_await erase_entry(manager->paused_transfers, id);
  auto control = std::make_shared<JobControl>();
  // A run of the same id still going (an id sent again) stops instead of running beside this one.
  co_await detail::replace_job_control(manager->job_controls, id, control);
  spawn_task(manager->runtime.executor, run_transfer_queue(manager, std::move(job), std::move(control)),
             ReportEscapedException{"transfer queue"});
}

asio::awaitable<void> run_transfer_queue(std::shared_ptr<TransferManager> manager, OutgoingJob job,
                                         std::shared_ptr<JobControl> control) {
  Result<SemaphorePermit> slot = co_await manager->job_slots->acquire();
  if (!slot) {
    control->finished = true;
    co_await mark_transfer_failed(task_context(*manager), std::move(job), kQueueUnavailable + slot.error().text);
    co_return;
  }
  co_await run_transfer_job(task_context(*manager), std::move(job), std::move(control));
}

asio::awaitable<void> run_transfer_job(TransferTaskContext context, OutgoingJob job,
                                       std::shared_ptr<JobControl> control) {
  Status outcome = co_await send_file(context, job, control);
  control->finished = true;
  AsyncMutex::Guard ending = co_await control->end_lock.lock();
  if (!co_await detail::is_current_control(context.job_controls, job.message_id, control)) co_return;
  if (!outcome && control->failed_by_peer.load()) {
    outcome = fail(kTransferRefusedByPeer);
  } else if (!outcome && outcome.error().kind == ErrorKind::kCanceled &&
             !co_await detail::cancel_is_known(context, job, control)) {
    outcome = fail(kTransferRefusedByPeer);
  }
  // Replaced while it looked for a cancel: that cancel was the replacement's, and the new run
  // owns the message (and a picked file's copy) now.
  if (!co_await detail::is_current_control(context.job_controls, job.message_id, control)) co_return;
  if (outcome || outcome.error().kind == ErrorKind::kCanceled) {
    co_await finish_transfer_job(context, std::move(job));
    co_return;
  }
  co_await mark_transfer_failed(context, std::move(job), outcome.error().text);
}

asio::awaitable<std::optional<OutgoingJob>> take_over_job(TransferTaskContext context, std::string message_id,
                                                          std::shared_ptr<JobControl> control) {
  std::optional<OutgoingJob> job = co_await detail::held_job(context.outgoing_jobs, message_id);
  if (!job) co_return std::nullopt;
  co_await detail::replace_job_control(context.job_controls, message_id, control);
  // The replaced run's end may have forgotten the job (a picked file's copy, deleted).
  job = co_await detail::held_job(context.outgoing_jobs, message_id);
  co_return job;
}

void start_job_run(TransferTaskContext context, OutgoingJob job, std::shared_ptr<JobControl> control) {
  asio::any_io_executor executor = context.runtime.executor;
  spawn_task(executor, run_transfer_job(std::move(context), std::move(job), std::move(control)),
             ReportEscapedException{"transfer job"});
}

asio::awaitable<bool> run_job_again(TransferTaskContext context, std::string message_id,
                                    std::shared_ptr<JobControl> control) {
  std::optional<OutgoingJob> job = co_await take_over_job(context, std::move(message_id), control);
  if (!job) co_return false;
  start_job_run(std::move(context), std::move(*job), std::move(control));
  co_return true;
}

namespace detail {

struct StoredJob {
  ChatMessage message;
  OutgoingJob job;
};

std::optional<StoredJob> stored_outgoing_job(TransferStore& store, const std::string& message_id) {
  auto stored = store.get_chat_message(message_id);
  if (!stored || !*stored) return std::nullopt;
  const ChatMessage& message = **stored;
  if (message.direction != kDirectionSend || message.file_type == kFileTypeText || !message.file_path ||
      message.file_path->empty()) {
    return std::nullopt;
  }
  auto settings = store.load_settings();
  auto devices = store.load_devices();
  if (!settings || !devices) return std::nullopt;
  for (const Device& device : *devices) {
    if (device.device_id != message.device_id) continue;
    OutgoingJob job{message.device_id,  *message.file_path, device.ip,   settings->device_id,    settings->device_name,
                    message.message_id, message.file_id,    device.port, settings->transfer_port};
    return StoredJob{message, std::move(job)};
  }
  return std::nullopt;
}

}  // namespace detail

asio::awaitable<bool> restore_outgoing_job(TransferTaskContext context, std::string message_id) {
  {
    auto access = co_await context.outgoing_jobs->read();
    if (access->count(message_id) != 0) co_return true;
  }
  std::shared_ptr<TransferStore> store = context.database;
  auto read = [store, message_id] { return detail::stored_outgoing_job(*store, message_id); };
  std::optional<detail::StoredJob> found = co_await context.runtime.blocking->run(std::move(read));
  if (!found) co_return false;
  {
    auto access = co_await context.outgoing_jobs->write();
    access->emplace(message_id, found->job);  // a record put there meanwhile stays
  }
  {
    auto access = co_await context.device_messages->write();
    MessageList& list = (*access)[found->message.device_id];
    if (list.find(message_id) == nullptr) list.push_back(std::move(found->message));
  }
  co_return true;
}

asio::awaitable<void> mark_transfer_failed(TransferTaskContext context, OutgoingJob job, std::string error) {
  co_await set_transfer_status(context, job.device_id, job.message_id, kStatusFailed, error);
  RemoteTransferStatus report{job.message_id, kStatusFailed, std::nullopt, std::nullopt, error};
  (void)co_await push_transfer_status(std::move(report), context.http_client, job.peer_ip, job.local_device_id,
                                      job.peer_port);
}

asio::awaitable<void> finish_transfer_job(TransferTaskContext context, OutgoingJob job) {
  const fs::path path = job.file_path;
  if (!is_picked_file_copy(path)) co_return;
  bool deleted = false;
  for (int attempt = 1; attempt <= kPickedCopyDeleteAttempts && !deleted; ++attempt) {
    auto remove = [path] { return detail::delete_picked_copy(path); };
    deleted = co_await context.runtime.blocking->run(remove);
    if (!deleted) co_await sleep_for(kPickedCopyDeleteWait * attempt);
  }
  if (!deleted) co_return;

  co_await erase_entry(context.outgoing_jobs, job.message_id);
  co_await erase_entry(context.job_controls, job.message_id);
  co_await erase_entry(context.canceled_transfers, job.message_id);
  co_await erase_entry(context.paused_transfers, job.message_id);
  std::optional<ChatMessage> changed;
  std::uint64_t change = 0;
  {
    auto access = co_await context.device_messages->write();
    auto list = access->find(job.device_id);
    if (ChatMessage* message = list != access->end() ? list->second.find(job.message_id) : nullptr) {
      message->file_path.reset();
      changed = *message;
      change = next_change_number();
    }
  }
  if (changed) co_await persist_and_emit(context, std::move(*changed), change);
}

}  // namespace skiff
