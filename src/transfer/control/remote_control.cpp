/*
 * Applies a peer's pause, resume, cancel or retry to a transfer that this instance holds. The
 * handler checks the request, changes the id marks and the flags of the job's run, and only then
 * sets the status. With an outgoing job the status goes through that job, and a new run may start;
 * otherwise the message itself is changed, in memory or else from the store. Each table access
 * sits in its own block and ends before the next await.
 */
#include "transfer/control/remote_control.h"

#include "transfer/control/message_peer.h"
#include "transfer/wire/control_delivery.h"
#include "transfer/send/job_queue.h"
#include "transfer/known_messages.h"
#include "transfer/message_table.h"
#include "transfer/receive/partial_downloads.h"
#include "transfer/receive/published_outcome.h"
#include "transfer/server/request_checks.h"
#include "transfer/table_ops.h"

namespace skiff {

namespace asio = boost::asio;

namespace detail {

// An unknown action gives an empty string, which the handler turns into a refusal. Only retry
// leads to pending.
std::string status_for_action(const std::string& action) {
  if (action == "pause") return kStatusPaused;
  if (action == "resume") return kStatusTransferring;
  if (action == "cancel") return kStatusCanceled;
  if (action == "retry") return kStatusPending;
  return {};
}

}  // namespace detail

asio::awaitable<RouteResult> handle_transfer_control(RouteInput& input) {
  auto body = co_await read_request_body(input.headers, input.reader, input.options.body_timeout);
  if (!body) co_return fail(body.error());
  auto parsed = remote_transfer_control_from_json(*body);
  if (!parsed) co_return fail(parsed.error());
  const std::string id = parsed->message_id;
  const std::string action = parsed->action;
  const std::string status = detail::status_for_action(action);
  // Refused before any table is touched, so an unsupported action leaves no mark, and the last
  // branch of the marks below can only mean cancel.
  if (status.empty()) co_return fail(kUnsupportedControlAction);
  TransferTaskContext& context = input.context;
  // A mark for a message that this instance does not have would stay for good.
  if (!co_await is_known_message(context, id)) co_return std::string("ok");
  // The request names no device: its source address alone tells whether it is the peer's.
  if (Status peer = co_await check_message_peer(context, id, input.peer_ip, std::nullopt); !peer) {
    co_return fail(peer.error());
  }

  // The pointer is copied out so that the flags can be set after the table is released; it stays
  // null when the table has no entry for the id.
  std::shared_ptr<JobControl> control;
  {
    auto access = co_await context.job_controls->read();
    auto found = access->find(id);
    if (found != access->end()) control = found->second;
  }
  if (action == "pause") {
    co_await set_mark(context.paused_transfers, id, true);
    if (control) control->pause();
  } else if (action == "resume" || action == "retry") {
    // The resume is noted before the marks go: handle_transfer_status drops a paused report when
    // resumed_lately says so. With the marks cleared first, such a report could slip in between
    // and set the paused mark again.
    co_await note_resumed(context.resumed_at, id);
    co_await set_mark(context.canceled_transfers, id, false);
    co_await set_mark(context.paused_transfers, id, false);
    if (control) control->resume();
  } else {
    co_await set_mark(context.canceled_transfers, id, true);
    co_await set_mark(context.paused_transfers, id, false);
    if (control) control->cancel();
  }
  if (status == kStatusPaused || status == kStatusCanceled) {
    co_await erase_entry(context.receive_sessions, id);
    co_await erase_entry(context.progress_emitted_at, id);
  }
  if (status == kStatusCanceled) co_await discard_partial_download(context, input.receive_dir, id);

  // A file that an earlier run of this side sent gets its job back for the peer's retry.
  if (action == "retry") (void)co_await restore_outgoing_job(context, id);
  std::optional<OutgoingJob> job;
  {
    auto access = co_await context.outgoing_jobs->read();
    auto found = access->find(id);
    if (found != access->end()) job = found->second;
  }
  if (job) {
    if (action == "retry") {
      // The run that failed ends before the new one is set up, so that its "failed" never
      // follows the "pending" of the retry (see take_over_job).
      auto fresh = std::make_shared<JobControl>();
      job = co_await take_over_job(context, id, fresh);
      // Cleared again, because another request may have set a mark while take_over_job was
      // awaited.
      co_await set_mark(context.canceled_transfers, id, false);
      co_await set_mark(context.paused_transfers, id, false);
      if (job) {
        co_await set_transfer_status(context, job->device_id, id, kStatusPending, std::nullopt);
        start_job_run(context, std::move(*job), std::move(fresh));
      }
    } else {
      co_await set_transfer_status(context, job->device_id, id, status, std::nullopt);
      if (action == "resume" && (!control || control->finished)) {
        // No run watches the flags any more: the transfer only moves on with a new one.
        const std::string now = co_await get_message_status(context.device_messages, job->device_id, id);
        if (now == kStatusTransferring) {
          auto fresh = std::make_shared<JobControl>();
          co_await run_job_again(context, id, std::move(fresh));
        }
      }
    }
    co_return std::string("ok");
  }

  std::optional<ChatMessage> changed;
  std::uint64_t change = 0;
  bool found_in_memory = false;
  std::optional<ChatMessage> published_here;
  {
    auto access = co_await context.device_messages->write();
    if (auto place = find_in_any_device(*access, id)) {
      ChatMessage& message = *place.message;
      found_in_memory = true;
      if (is_published_here(message, status)) {
        published_here = message;
      } else if (takes_status(message.status, status)) {
        message.status = status;
        message.speed.reset();
        message.error.reset();
        changed = message;
        // Numbered while the write access is held, so that no other writer comes between the
        // change and its number.
        change = next_change_number();
      }
    }
  }
  // A message that is in memory but does not take the status is not looked up in the store. A
  // failed read and a missing row both change nothing and still answer "ok".
  if (!found_in_memory) {
    auto stored = co_await stored_message(context, id);
    if (stored && *stored && is_published_here(**stored, status)) {
      published_here = **stored;
    } else if (stored && *stored && takes_status((*stored)->status, status)) {
      ChatMessage copy = std::move(**stored);
      copy.status = status;
      copy.speed.reset();
      copy.error.reset();
      // Only a retry gives pending, so a stored message at 0.6 starts again from 0, while a resume
      // keeps its 0.6.
      if (status == kStatusPending) copy.progress = 0.0f;
      changed = std::move(copy);
    }
  }
  if (published_here) tell_sender_published(context, *published_here);
  if (changed) co_await persist_and_emit(context, std::move(*changed), change);
  co_return std::string("ok");
}

}  // namespace skiff
