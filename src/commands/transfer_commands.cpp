/*
 * Turns pause, resume, cancel and retry into a pair of words, an action for the peer and a status
 * for this side, and carries both through `control`. That function asks `engine_holds` whether a
 * running job can take the action and otherwise falls back to `sync_transfer_control`, which works
 * from the stored message. The fallback queues the action first, then changes marks, message and,
 * for a cancel, partial data. The state they share is the tables of the `TransferManager`, locked
 * one at a time and briefly, so values read earlier may have changed after a later await.
 */
#include "commands/transfer_commands.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "commands/command_rows.h"
#include "db/chat_messages.h"
#include "discovery/device_lists.h"
#include "transfer/receive/announcements.h"
#include "transfer/wire/control_delivery.h"
#include "transfer/send/job_queue.h"
#include "transfer/message_table.h"
#include "transfer/receive/partial_downloads.h"
#include "transfer/control/local_control.h"
#include "transfer/table_ops.h"

namespace skiff::commands {

namespace asio = boost::asio;

namespace {

// Two layers of absence: a failed result means the read itself failed, while a successful one
// holding an empty optional means there is no such message. Callers must test both.
asio::awaitable<Result<std::optional<ChatMessage>>> stored_message(const std::shared_ptr<AppState>& state,
                                                                   const std::string& message_id) {
  std::shared_ptr<Database> db = state->database;
  auto read = [db, message_id] { return get_chat_message(*db, message_id); };
  Result<std::optional<ChatMessage>> stored = co_await on_pool(*state, std::move(read));
  if (!stored) co_return fail(kReadMessageFailed + stored.error().text);
  co_return stored;
}

// A device in both lists yields its live record, so the action goes to the address and port
// discovery knows now. The id must match exactly; no changed id is followed here.
std::optional<Device> find_peer(const std::vector<Device>& live, const std::vector<Device>& saved,
                                const std::string& device_id) {
  for (const auto* list : {&live, &saved}) {
    auto found = std::find_if(list->begin(), list->end(),
                              [&device_id](const Device& device) { return device.device_id == device_id; });
    if (found != list->end()) return *found;
  }
  return std::nullopt;
}

// The status the message has now: the in-memory copy when there is one, else the stored row.
asio::awaitable<std::string> current_status(const std::shared_ptr<AppState>& state, const ChatMessage& stored) {
  // An empty word stands for no copy in memory, which is why it selects the stored status.
  const std::string held =
      co_await get_message_status(state->transfer_manager->device_messages, stored.device_id, stored.message_id);
  co_return held.empty() ? stored.status : held;
}

// Marks of the engine for the status word, each table under its own lock. A resume or retry
// also lifts a cancel mark, as the peer's own control route does: a received file retried here
// would otherwise refuse the chunks of the sender's new run.
asio::awaitable<void> apply_marks(const TransferManager& manager, const std::string& id, const std::string& status) {
  // Sets the pause mark for "paused" and clears it for every other status, so a cancel lifts an
  // earlier pause just as a resume or retry does.
  co_await set_mark(manager.paused_transfers, id, status == kStatusPaused);
  if (status == kStatusPending || status == kStatusTransferring) {
    co_await set_mark(manager.canceled_transfers, id, false);
  }
  if (status == kStatusCanceled) {
    co_await set_mark(manager.canceled_transfers, id, true);
    // A canceled transfer also loses its receive session; a paused one keeps it.
    co_await erase_entry(manager.receive_sessions, id);
  }
  if (status == kStatusPaused || status == kStatusCanceled) co_await erase_entry(manager.progress_emitted_at, id);
}

// Speed and error describe the state being left, so they are cleared with it. Otherwise a failed
// file that is retried would be pending and still show its old error.
void take_status(ChatMessage& message, const std::string& status) {
  message.status = status;
  message.speed.reset();
  message.error.reset();
}

// The engine road is only for an outgoing job of this run (and a pause only while not canceled).
asio::awaitable<bool> engine_holds(const TransferManager& manager, const std::string& id, const std::string& action) {
  bool held = false;
  {
    // The inner block releases the job table before the cancel marks are consulted, so the two
    // locks are not held together.
    auto access = co_await manager.outgoing_jobs->read();
    held = access->count(id) != 0;
  }
  // A pause of an already canceled job is kept from the engine and goes to
  // `sync_transfer_control`, where `takes_status` decides whether anything changes.
  if (held && action == "pause") held = !co_await holds_id(manager.canceled_transfers, id);
  co_return held;
}

asio::awaitable<Result<Answer>> control(std::shared_ptr<AppState> state, std::string id, std::string action,
                                        std::string status) {
  // A file sent by an earlier run has no job here until the retry restores it from its message.
  if (action == "retry") {
    // The result is dropped on purpose: if nothing could be restored, `engine_holds` finds no job
    // and the retry goes on through the fallback.
    TransferTaskContext context = task_context(*state->transfer_manager);
    (void)co_await restore_outgoing_job(std::move(context), id);
  }
  if (co_await engine_holds(*state->transfer_manager, id, action)) {
    // `id` and `action` are passed without a move, because a failure here falls through to the
    // call below, which needs them again.
    Status applied = co_await apply_local_control(state->transfer_manager, id, action);
    if (applied) co_return Answer(kNullAnswer);
  }
  Status synced = co_await sync_transfer_control(state, std::move(id), std::move(action), std::move(status));
  if (!synced) co_return fail(synced.error().text);
  co_return Answer(kNullAnswer);
}

}  // namespace

// The peer's action is queued before anything changes here, so for pause, resume and retry an
// unknown peer or a failed queueing returns an error with marks and message untouched. Keep that
// order, or the two sides could show different states after an error.
asio::awaitable<Status> sync_transfer_control(std::shared_ptr<AppState> state, std::string id, std::string action,
                                              std::string status) {
  Result<std::optional<ChatMessage>> stored = co_await stored_message(state, id);
  if (!stored) co_return fail(stored.error().text);
  if (!*stored) co_return fail(kTransferNotFound);
  const ChatMessage message = **stored;
  std::vector<Device> live = list_discovered_devices(*state->discovery);
  Result<std::vector<Device>> saved = co_await saved_devices(state);
  if (!saved) co_return fail(saved.error().text);
  std::optional<Device> peer = find_peer(live, *saved, message.device_id);
  // A cancel does not depend on the peer. If the device is unknown, a pause ends with
  // `kDeviceUnknown`, while a cancel goes on to mark the transfer and discard its partial data
  // here.
  const bool cancel = action == "cancel";
  if (peer) {
    Status queued = co_await queue_transfer_control(state->transfer_manager, peer->ip, id, action, peer->port);
    if (!queued && !cancel) co_return fail(kSyncFailedPrefix + queued.error().text + kSyncFailedSuffix);
  } else if (!cancel) {
    co_return fail(kDeviceUnknown);
  }

  // A finished transfer stays finished: only a retry reopens it, and a failed one can still be
  // canceled (its partial data goes with it).
  const std::string now = co_await current_status(state, message);
  if (!takes_status(now, status)) co_return Status{};

  TransferManager& manager = *state->transfer_manager;
  // Marks come before the message, so they are in place by the time the new status is stored and
  // emitted.
  co_await apply_marks(manager, id, status);
  std::optional<ChatMessage> changed;
  {
    // The entry is changed and copied under the write lock, and the copy is stored after the
    // block. The database write thus does not hold up others who need the message table.
    auto access = co_await manager.device_messages->write();
    auto list = access->find(message.device_id);
    ChatMessage* entry = list != access->end() ? list->second.find(id) : nullptr;
    if (entry != nullptr) {
      take_status(*entry, status);
      changed = *entry;
    }
  }
  if (!changed) {
    // With no copy in memory the row is read again instead of reusing `message`, whose other
    // fields may be out of date after the awaits since. If the row has gone in the meantime,
    // `changed` stays empty and nothing is written, so a deleted message does not come back.
    Result<std::optional<ChatMessage>> again = co_await stored_message(state, id);
    if (!again) co_return fail(again.error().text);
    if (*again) {
      changed = std::move(**again);
      take_status(*changed, status);
    }
  }
  TransferTaskContext context = task_context(manager);
  if (changed) co_await persist_and_emit(context, *changed);
  // Runs last, after the cancel mark is set and the receive session is gone. It does not depend on
  // `changed`, so partial data is discarded even when the message row no longer exists.
  if (status == kStatusCanceled) {
    std::filesystem::path receive_dir = co_await current_receive_folder(manager);
    co_await discard_partial_download(context, receive_dir, id);
  }
  co_return Status{};
}

asio::awaitable<Result<Answer>> pause_transfer(std::shared_ptr<AppState> state, std::string message_id) {
  co_return co_await control(std::move(state), std::move(message_id), "pause", kStatusPaused);
}

// Resume goes straight to the transferring status, while a retry starts over from pending; both
// lift the pause and cancel marks in `apply_marks`.
asio::awaitable<Result<Answer>> resume_transfer(std::shared_ptr<AppState> state, std::string message_id) {
  co_return co_await control(std::move(state), std::move(message_id), "resume", kStatusTransferring);
}

asio::awaitable<Result<Answer>> cancel_transfer(std::shared_ptr<AppState> state, std::string message_id) {
  co_return co_await control(std::move(state), std::move(message_id), "cancel", kStatusCanceled);
}

// The action word matters beyond the peer here: "retry" is the only one for which `control` first
// tries to restore a job from the stored message.
asio::awaitable<Result<Answer>> retry_transfer(std::shared_ptr<AppState> state, std::string message_id) {
  co_return co_await control(std::move(state), std::move(message_id), "retry", kStatusPending);
}

}  // namespace skiff::commands

namespace skiff {

namespace {

boost::asio::awaitable<CommandAnswer> pause_transfer_row(CommandCall& call) {
  auto task = commands::pause_transfer(call.state, call.text(0));
  co_return co_await std::move(task);
}
boost::asio::awaitable<CommandAnswer> resume_transfer_row(CommandCall& call) {
  auto task = commands::resume_transfer(call.state, call.text(0));
  co_return co_await std::move(task);
}
boost::asio::awaitable<CommandAnswer> cancel_transfer_row(CommandCall& call) {
  auto task = commands::cancel_transfer(call.state, call.text(0));
  co_return co_await std::move(task);
}
boost::asio::awaitable<CommandAnswer> retry_transfer_row(CommandCall& call) {
  auto task = commands::retry_transfer(call.state, call.text(0));
  co_return co_await std::move(task);
}

}  // namespace

// Each row declares `messageId` as its single argument, and the handlers read it by position with
// `call.text(0)`. An argument placed before it would shift that index in all four.
std::vector<CommandRow> transfer_command_rows() {
  return {
      {"pause_transfer", true, {{"messageId", ArgKind::kText}}, pause_transfer_row},
      {"resume_transfer", true, {{"messageId", ArgKind::kText}}, resume_transfer_row},
      {"cancel_transfer", true, {{"messageId", ArgKind::kText}}, cancel_transfer_row},
      {"retry_transfer", true, {{"messageId", ArgKind::kText}}, retry_transfer_row},
  };
}

}  // namespace skiff
