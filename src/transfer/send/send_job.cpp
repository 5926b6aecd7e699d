#include "transfer/send/send_job.h"

#include <sys/stat.h>

#include <deque>
#include <set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "models/protocol.h"
#include "platform/system_error.h"
#include "transfer/chunk_plan.h"
#include "transfer/message_table.h"
#include "transfer/send/chunk_upload.h"
#include "transfer/send/file_facts.h"
#include "transfer/send/send_uploads.h"
#include "transfer/speed_meter.h"
#include "transfer/wire/control_delivery.h"
#include "transfer/wire/probe_client.h"
#include "transfer/wire/send_requests.h"
#include "util/async_runtime.h"
#include "util/sleep.h"
#include "util/task_strand.h"
#include "util/text.h"

namespace skiff {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace detail {

asio::awaitable<void> set_job_status(TransferTaskContext context, OutgoingJob job, std::string status) {
  co_await set_transfer_status(std::move(context), job.device_id, job.message_id, std::move(status), std::nullopt);
}

// A push whose failure is dropped: the job goes on whatever the peer says.
asio::awaitable<void> push_job_status(TransferTaskContext context, OutgoingJob job, std::string status,
                                      std::optional<float> progress, std::optional<std::uint64_t> speed) {
  RemoteTransferStatus report{job.message_id, std::move(status), progress, speed, std::nullopt};
  (void)co_await push_transfer_status(std::move(report), context.http_client, job.peer_ip, job.local_device_id,
                                      job.peer_port);
}

asio::awaitable<void> save_change(TransferTaskContext context, std::optional<MessageChange> change) {
  if (change) co_await persist_and_emit(std::move(context), std::move(change->message), change->change);
}

// The save of the job's "transferring" and then the file's hash, in one blocking step.
asio::awaitable<Result<std::string>> save_then_hash(TransferTaskContext context, std::optional<MessageChange> started,
                                                    fs::path path) {
  auto work = [context, started = std::move(started), path] {
    if (started) save_and_emit_now(context, *started);
    return file_checksum_blocking(path);
  };
  try {
    co_return co_await context.runtime.blocking->run(std::move(work));
  } catch (const std::exception& error) {
    co_return fail(std::string("background task failed: ") + error.what());
  }
}

asio::awaitable<bool> control_waits_for_delivery(SharedTable<PendingControl> pending, std::string message_id) {
  auto access = co_await pending->read();
  co_return access->count(message_id) != 0;
}

float progress_percent(std::uint64_t sent, std::uint64_t size) {
  if (size == 0) return 100.0f;
  return unfinished_progress_percent(sent, size);
}

}  // namespace detail

asio::awaitable<Result<std::string>> compute_file_checksum(std::shared_ptr<BlockingPool> pool, fs::path path) {
  auto hash = [path] { return file_checksum_blocking(path); };
  try {
    co_return co_await pool->run(hash);
  } catch (const std::exception& error) {
    co_return fail(std::string("background task failed: ") + error.what());
  }
}

std::optional<std::string> send_file_name(const std::string& path) {
  std::string text = path;
  // Trailing separators and "." components name the folder before them.
  for (;;) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    if (text == "." || text.ends_with("/.")) {
      text.resize(text.size() - 1);
      if (text.empty()) return std::nullopt;
      continue;
    }
    break;
  }
  const std::size_t slash = text.rfind('/');
  const std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
  if (last.empty() || last == "..") return std::nullopt;
  return utf8_lossy(last);
}

asio::awaitable<Status> send_file(TransferTaskContext context, OutgoingJob job, std::shared_ptr<JobControl> control) {
  JobControl& flags = *control;
  // Canceled (or failed by the peer) while it waited for its slot: nothing to hash or ask.
  if (flags.canceled.load()) co_return transfer_canceled();
  // "transferring" is set here and saved in the hash's blocking step (alone when the job ends
  // before it); later changes of the message take later numbers, so they are never overwritten.
  std::optional<MessageChange> started =
      co_await change_transfer_status(context, job.device_id, job.message_id, kStatusTransferring, std::nullopt);

  const std::optional<std::string> file_name = send_file_name(job.file_path);
  if (!file_name) {
    co_await detail::save_change(context, std::move(started));
    co_return fail(kInvalidFilePath);
  }
  struct stat info {};
  if (::stat(job.file_path.c_str(), &info) != 0) {
    const std::string error = platform::last_system_error_text();
    co_await detail::save_change(context, std::move(started));
    co_return fail(error);
  }
  const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
  const ChunkPlan plan = make_chunk_plan(size);

  Result<std::string> checksum = co_await detail::save_then_hash(context, std::move(started), job.file_path);
  if (!checksum) co_return fail(checksum.error());

  TransferManifest manifest;
  manifest.message_id = job.message_id;
  manifest.file_id = job.file_id;
  manifest.file_name = *file_name;
  manifest.file_size = size;
  manifest.file_type = file_kind(job.file_path);
  manifest.chunk_size = plan.chunk_size;
  manifest.total_chunks = plan.total_chunks;
  manifest.checksum = std::move(*checksum);
  manifest.sender_device_id = job.local_device_id;
  manifest.timestamp = unix_millis_now();

  Result<ProbeResponse> probe = co_await probe_transfer(context.http_client, job.peer_ip, job.peer_port,
                                                        job.local_device_name, job.local_port, manifest);
  if (!probe) co_return fail(probe.error());
  if (!probe->announced) {
    (void)co_await announce_transfer(context.http_client, job.peer_ip, job.peer_port, job.local_device_name,
                                     job.local_port, manifest);
  }
  if (probe->complete) {
    co_await update_transfer_progress(context, job.device_id, job.message_id, 100.0f, std::nullopt);
    co_await detail::set_job_status(context, job, kStatusCompleted);
    co_return Status{};
  }

  std::set<std::uint64_t> held(probe->received_chunks.begin(), probe->received_chunks.end());
  std::vector<std::uint64_t> missing = missing_chunks(held, plan.total_chunks);
  if (missing.empty() && plan.total_chunks > 0) {
    // The receiver holds every chunk but has not published the file (it stopped in between):
    // the last chunk goes again, and the receiver completes the file when it records it.
    held.erase(plan.total_chunks - 1);
    missing = missing_chunks(held, plan.total_chunks);
  }
  std::deque<std::uint64_t> queue(missing.begin(), missing.end());
  std::set<std::uint64_t> in_flight;
  std::uint64_t sent = count_held_bytes(held, size, plan.chunk_size);
  // The speed is that of the bytes leaving, counted by the uploads piece by piece; the progress
  // counts the chunks that the peer has taken. Both are shown at least every 320 ms while bytes
  // move, also while no chunk ends; when nothing moves, nothing is shown, and the stall watch
  // takes the last speed away.
  auto flow = std::make_shared<ByteFlow>();
  std::uint64_t shown_moved = 0;
  Clock::time_point last_progress = Clock::now();
  Clock::time_point last_push = last_progress;
  Clock::time_point next_look = last_progress + kProgressReportInterval;
  bool remote_complete = false;
  auto shared_manifest = std::make_shared<const TransferManifest>(manifest);
  auto shared_path = std::make_shared<const fs::path>(job.file_path);
  UploadTasks tasks(context.runtime.executor);

  // Stops every running upload and keeps their chunks for later, at the front of the queue.
  auto take_back_in_flight = [&] {
    tasks.abort_all();
    for (auto it = in_flight.rbegin(); it != in_flight.rend(); ++it) queue.push_front(*it);
    in_flight.clear();
  };

  while (!queue.empty() || !in_flight.empty()) {
    if (flags.canceled.load()) {  // L1
      tasks.abort_all();
      co_await tasks.drain();
      co_return transfer_canceled();
    }
    if (flags.paused.load() && !in_flight.empty()) {  // L2
      take_back_in_flight();
      co_await tasks.drain();
    }
    bool was_paused = false;  // L3: the pause loop
    while (flags.paused.load()) {
      if (flags.canceled.load()) co_return transfer_canceled();
      was_paused = true;
      co_await detail::set_job_status(context, job, kStatusPaused);
      co_await detail::push_job_status(context, job, kStatusPaused, std::nullopt, std::nullopt);
      co_await sleep_for(kPauseCheckInterval);
    }
    if (was_paused) {  // L4
      if (flags.canceled.load()) co_return transfer_canceled();
      flow->restart();
      shown_moved = flow->moved();
      last_progress = last_push = Clock::now();
      co_await detail::set_job_status(context, job, kStatusTransferring);
    }
    if (flags.canceled.load()) co_return transfer_canceled();  // L5
    if (flags.resume_pending.load()) {                         // L6
      if (co_await detail::control_waits_for_delivery(context.pending_controls, job.message_id)) {
        co_await sleep_for(kPendingControlWait);
        continue;
      }
      if (flags.paused.load()) continue;
      flags.resume_pending = false;
      co_await detail::push_job_status(context, job, kStatusTransferring, std::nullopt, std::nullopt);
    }
    while (in_flight.size() < plan.parallel_uploads && !queue.empty()) {  // L7
      const std::uint64_t index = queue.front();
      if (flags.paused.load() || flags.canceled.load()) break;
      queue.pop_front();
      in_flight.insert(index);
      ChunkUploadRequest upload;
      upload.client = context.http_client;
      upload.ip = job.peer_ip;
      upload.port = job.peer_port;
      upload.manifest = shared_manifest;
      upload.path = shared_path;
      upload.control = control;
      upload.limiter = context.speed_limiter;
      upload.flow = flow;
      upload.chunk_index = index;
      tasks.spawn(upload_chunk(std::move(upload)));
    }

    UploadJoin join = co_await join_chunk_uploads(tasks, control, next_look);  // L8
    switch (join.kind) {
      case UploadJoin::Kind::kInterrupted:
        take_back_in_flight();
        co_await tasks.drain();
        continue;
      case UploadJoin::Kind::kNoTaskLeft: continue;
      case UploadJoin::Kind::kAbnormal: co_return fail(join.abnormal_text);
      case UploadJoin::Kind::kReportDue:
      case UploadJoin::Kind::kFinished: break;
    }
    const bool chunk_ended = join.kind == UploadJoin::Kind::kFinished;
    if (chunk_ended) {
      if (!join.result) co_return fail(join.result.error());
      const ChunkUploadOutcome outcome = *join.result;
      if (outcome.kind == ChunkUploadOutcome::Kind::kPaused) {
        in_flight.erase(outcome.chunk_index);
        queue.push_front(outcome.chunk_index);
        flags.pause();
        continue;
      }
      in_flight.erase(outcome.chunk_index);
      if (outcome.complete) remote_complete = true;
      sent += outcome.bytes;
    }

    // After each uploaded chunk, and at each look while bytes move.
    const Clock::time_point now = Clock::now();
    if (now >= next_look) next_look = now + kProgressReportInterval;
    const std::uint64_t moved = flow->moved();
    const bool moving = moved != shown_moved;
    if (!chunk_ended && !moving) continue;
    std::optional<std::uint64_t> speed;
    if (const std::uint64_t measured = moving ? flow->speed(now) : 0; measured > 0) speed = measured;
    const float progress = detail::progress_percent(sent, size);
    const bool last_chunk = queue.empty() && in_flight.empty();
    // A receiver that reports the file complete lets the completion below carry the last
    // progress (100) in its one save and event; the 99.4 before it would be replaced at once.
    if (last_chunk && remote_complete) continue;
    if (last_chunk || now - last_progress >= kProgressReportInterval) {
      if (flags.paused.load() || flags.canceled.load()) continue;
      co_await update_transfer_progress(context, job.device_id, job.message_id, progress, speed);
      last_progress = now;
      shown_moved = moved;
      next_look = now + kProgressReportInterval;
      if (last_chunk) continue;
    }
    if (now - last_push >= kStatusPushInterval && !flags.paused.load() && !flags.canceled.load()) {
      co_await detail::push_job_status(context, job, kStatusTransferring, progress, speed);
      last_push = now;
    }
  }

  // End phase.
  if (!remote_complete) {
    Result<ProbeResponse> final_probe = co_await probe_transfer(context.http_client, job.peer_ip, job.peer_port,
                                                                job.local_device_name, job.local_port, manifest);
    if (!final_probe) co_return fail(final_probe.error());
    if (!final_probe->complete) co_return fail(kRemoteVerificationFailed);
  }
  // The receiver holds the published file: that is the outcome, even when a cancel here crossed
  // the last chunk. The completion sets progress 100 in the same save.
  co_await confirm_transfer_completed(context, job.device_id, job.message_id);
  // The push tells the peer what it knows already (it published the file); its outcome is
  // dropped, so the job's slot does not wait for the round trip.
  auto push = detail::push_job_status(context, job, kStatusCompleted, 100.0f, std::nullopt);
  spawn_task(context.runtime.executor, std::move(push), ReportEscapedException{"completed status push"});
  co_return Status{};
}

}  // namespace skiff
