/*
 * Applies one control word to a file transfer on this side and passes it to the peer. The message
 * table gives device and direction; the peer's address then comes from the outgoing job or, for an
 * incoming file, from the saved devices. The shared marks and the message status change before the
 * action is queued for the peer, while the point at which the run's flags change differs by
 * action. Retry takes over the job first and starts the new run at the very end.
 */
#include "transfer/control/local_control.h"

#include "transfer/message_table.h"
#include "transfer/receive/announcements.h"
#include "transfer/receive/partial_downloads.h"
#include "transfer/send/job_queue.h"
#include "transfer/table_ops.h"
#include "transfer/wire/control_delivery.h"
#include "util/async_runtime.h"
#include "util/task_strand.h"

namespace skiff {

namespace asio = boost::asio;

namespace detail {

// Holds copies of what an action needs, so no table access stays open while it runs. `job` is set
// for outgoing files alone, which is how the caller tells the directions apart.
struct ControlTarget {
  std::string device_id;
  std::string direction;
  std::string peer_ip;
  std::uint16_t peer_port = 0;
  std::string own_device_id;
  std::optional<OutgoingJob> job;
};

asio::awaitable<std::optional<ControlTarget>> find_target(std::shared_ptr<TransferManager> manager, std::string id) {
  ControlTarget target;
  bool found = false;
  {
    // The scope ends this read access before the job table or the blocking pool is awaited;
    // `place` points into the table, so its values are copied out first.
    auto access = co_await manager->device_messages->read();
    auto file = [](const ChatMessage& message) { return message.file_type != kFileTypeText; };
    if (auto place = find_in_any_device(*access, id, file)) {
      target.device_id = *place.device_id;
      target.direction = place.message->direction;
      found = true;
    }
  }
  if (!found) co_return std::nullopt;
  if (target.direction == kDirectionSend) {
    auto access = co_await manager->outgoing_jobs->read();
    auto job = access->find(id);
    // A sent message without a job has nothing to control, so the caller reports it as not found.
    if (job == access->end()) co_return std::nullopt;
    target.job = job->second;
    target.peer_ip = job->second.peer_ip;
    target.peer_port = job->second.peer_port;
    target.own_device_id = job->second.local_device_id;
    co_return target;
  }
  // An incoming file: the sender is among the saved devices, recorded when it announced the file.
  std::shared_ptr<TransferStore> store = manager->database;
  auto read_devices = [store] { return store->load_devices(); };
  auto read_settings = [store] { return store->load_settings(); };
  auto devices = co_await manager->runtime.blocking->run(std::move(read_devices));
  auto settings = co_await manager->runtime.blocking->run(std::move(read_settings));
  // A failed read ends like an unknown peer, with the same not-found answer.
  if (!devices || !settings) co_return std::nullopt;
  for (const Device& device : *devices) {
    if (device.device_id == target.device_id) {
      target.peer_ip = device.ip;
      target.peer_port = device.port;
      target.own_device_id = settings->device_id;
      co_return target;
    }
  }
  co_return std::nullopt;
}

// The push's result is dropped, so a peer that cannot be reached does not fail the action.
asio::awaitable<void> push_status(std::shared_ptr<TransferManager> manager, ControlTarget target, std::string id,
                                  std::string status) {
  RemoteTransferStatus report{std::move(id), std::move(status), std::nullopt, std::nullopt, std::nullopt};
  (void)co_await push_transfer_status(std::move(report), manager->http_client, target.peer_ip, target.own_device_id,
                                      target.peer_port);
}

}  // namespace detail

asio::awaitable<Status> apply_local_control(std::shared_ptr<TransferManager> manager, std::string id,
                                            std::string action) {
  if (!is_control_action(action)) co_return fail(kUnsupportedControlAction);
  std::optional<detail::ControlTarget> found = co_await detail::find_target(manager, id);
  if (!found) co_return fail(kTransferNotFound);
  const detail::ControlTarget target = *found;
  const bool sending = target.job.has_value();
  TransferTaskContext context = task_context(*manager);
  // Stays null when no run is registered; otherwise the copied pointer keeps the flags alive after
  // the table is released.
  std::shared_ptr<JobControl> control;
  {
    auto access = co_await manager->job_controls->read();
    auto entry = access->find(id);
    if (entry != access->end()) control = entry->second;
  }

  if (action == "pause") {
    co_await set_mark(manager->paused_transfers, id, true);
    if (control) control->pause();
    co_await set_transfer_status(context, target.device_id, id, kStatusPaused, std::nullopt);
    (void)co_await queue_transfer_control(manager, target.peer_ip, id, action, target.peer_port);
    if (sending) {
      // Spawned rather than awaited, so pausing does not wait for this push; cancel below does
      // wait for its own.
      spawn_task(manager->runtime.executor,
                 push_paused_status(target.peer_ip, target.own_device_id, id, manager->http_client, target.peer_port),
                 ReportEscapedException{"paused status push"});
    }
  } else if (action == "resume") {
    co_await note_resumed(manager->resumed_at, id);
    co_await set_mark(manager->paused_transfers, id, false);
    co_await set_transfer_status(context, target.device_id, id, kStatusTransferring, std::nullopt);
    (void)co_await queue_transfer_control(manager, target.peer_ip, id, action, target.peer_port);
    if (sending) {
      // A run that is still going continues through its flags; starting another beside it would
      // put two runs on one job.
      if (control && !control->finished) {
        control->resume_after_delivery();
      } else {
        // No run watches the flags any more: the transfer only moves on with a new one.
        const std::string now = co_await get_message_status(manager->device_messages, target.device_id, id);
        // The status is read afresh because other tasks may have ended the transfer during the
        // awaits above; one that is over is not started again.
        if (!is_final_status(now)) {
          auto fresh = std::make_shared<JobControl>();
          fresh->resume_after_delivery();
          co_await run_job_again(context, id, fresh);
        }
      }
    }
  } else if (action == "cancel") {
    co_await set_mark(manager->canceled_transfers, id, true);
    // A transfer canceled while paused would otherwise carry both marks.
    co_await set_mark(manager->paused_transfers, id, false);
    if (control) control->cancel();
    co_await set_transfer_status(context, target.device_id, id, kStatusCanceled, std::nullopt);
    (void)co_await queue_transfer_control(manager, target.peer_ip, id, action, target.peer_port);
    co_await detail::push_status(manager, target, id, kStatusCanceled);
    // Local clean-up comes after the peer was told: an outgoing file finishes its job, an incoming
    // one loses its session, its progress entry and the partly received data.
    if (sending) {
      co_await finish_transfer_job(context, *target.job);
    } else {
      co_await erase_entry(manager->receive_sessions, id);
      co_await erase_entry(manager->progress_emitted_at, id);
      std::filesystem::path receive_dir = co_await current_receive_folder(*manager);
      co_await discard_partial_download(context, receive_dir, id);
    }
  } else {  // retry
    // The job is taken over first: the end of the run that failed (its "failed", here and to the
    // peer) must be over before the peer hears "pending", or the peer keeps the failure and
    // refuses every chunk of the new run.
    std::shared_ptr<JobControl> fresh;
    // Stays empty for an incoming file, whose retry resets the marks and status here and tells the
    // peer but starts no run.
    std::optional<OutgoingJob> job;
    if (sending) {
      fresh = std::make_shared<JobControl>();
      fresh->resume_after_delivery();
      job = co_await take_over_job(context, id, fresh);
    }
    co_await note_resumed(manager->resumed_at, id);
    // Both marks are cleared before the run starts, since a retry may follow a cancel as well as a
    // failure.
    co_await set_mark(manager->canceled_transfers, id, false);
    co_await set_mark(manager->paused_transfers, id, false);
    co_await set_transfer_status(context, target.device_id, id, kStatusPending, std::nullopt);
    co_await detail::push_status(manager, target, id, kStatusPending);
    (void)co_await queue_transfer_control(manager, target.peer_ip, id, action, target.peer_port);
    if (job) start_job_run(context, std::move(*job), std::move(fresh));
  }
  co_return Status{};
}

}  // namespace skiff
