/*
 * Records outgoing texts as pending messages and hands them to detached delivery tasks whose
 * outcome the callers do not wait for. A new text goes through `send_text`, which settles the
 * peer's id, checks the text, adds the message and answers its id. A waiting text goes through
 * `queued_text_pass`, which starts from the pending rows in the database. Both meet in
 * `spawn_delivery`, so an attempt runs the same way whichever side started it. Device ids must
 * agree between the database and the in-memory message table, so an id change is applied to both
 * before delivery.
 */
#include "commands/text_commands.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commands/command_rows.h"
#include "db/chat_messages.h"
#include "db/device_rows.h"
#include "discovery/device_lists.h"
#include "models/protocol.h"
#include "transfer/message_table.h"
#include "transfer/send/text_delivery.h"
#include "util/async_runtime.h"
#include "util/task_strand.h"
#include "util/text.h"

namespace skiff::commands {

namespace asio = boost::asio;

namespace {

// One delivery attempt; a failure leaves the text pending and is one line with `prefix`.
asio::awaitable<void> deliver_once(std::shared_ptr<AppState> state, std::string message_id, std::string ip,
                                   std::uint16_t port, std::string prefix) {
  // Id and name are read anew for each attempt, so a retry uses the device name current at that
  // moment.
  const std::string own_id = state->discovery->device_id;
  const std::string own_name = try_local_device_name(*state->discovery);
  Status delivered = co_await deliver_text(state->transfer_manager, std::move(message_id), std::move(ip), port,
                                           own_id, own_name);
  if (!delivered) console(*state).err(prefix + delivered.error().text);
}

// The coroutine takes its arguments by value, so id, address and prefix are copied into the task.
// `peer` may therefore be a caller's local that is gone before the delivery runs.
void spawn_delivery(const std::shared_ptr<AppState>& state, std::string message_id, const Device& peer,
                    const char* prefix) {
  spawn_task(state->transfer_manager->runtime.executor,
             deliver_once(state, std::move(message_id), peer.ip, peer.port, prefix),
             ReportEscapedException{"text delivery"});
}

asio::awaitable<void> queued_text_loop(std::shared_ptr<AppState> state, std::chrono::milliseconds pause) {
  asio::steady_timer timer(state->transfer_manager->runtime.executor);
  for (;;) {
    // The handler sits inside the loop, so an exception costs one pass. Outside it, the first
    // exception would end all later retries.
    try {
      co_await queued_text_pass(state);
    } catch (const std::exception& error) {
      console(*state).err(std::string("Queued text pass failed: ") + error.what());
    }
    // The pause is counted from the end of a pass: with 1000 ms and a pass of 300 ms, passes start
    // about 1300 ms apart. Deliveries are separate tasks and do not lengthen the pass.
    timer.expires_after(pause);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

asio::awaitable<Result<Answer>> send_text(std::shared_ptr<AppState> state, std::string device_id, std::string text) {
  std::vector<Device> live = list_discovered_devices(*state->discovery);
  Result<std::vector<Device>> saved = co_await saved_devices(state);
  if (!saved) co_return fail(saved.error().text);
  std::optional<Device> online = resolve_online_device(device_id, live, *saved);
  // With no online record the text is still accepted and filed under the id the caller gave.
  std::string target = online ? online->device_id : device_id;
  std::optional<Device> peer;
  if (online) {
    // Runs before the message exists, so the message is created under the id that comes back. A
    // failure ends the command with no message added.
    Result<Device> merged = co_await adopt_resolved_device(state, device_id, *online);
    if (!merged) co_return fail(merged.error().text);
    peer = std::move(*merged);
  }
  // Trimming serves the test only; a text with spaces around it is stored as it came.
  if (trim_unicode_whitespace(text).empty()) co_return fail(kTextEmpty);
  // The limit counts bytes, not characters. At three UTF-8 bytes per character, 349,525 characters
  // make 1,048,575 bytes and fit, while one more makes 1,048,578 and is refused.
  if (text.size() > kMaxTextBytes) co_return fail(kTextTooLarge);

  ChatMessage message;
  message.message_id = new_uuid_v4();
  message.device_id = peer ? peer->device_id : target;
  message.file_id = new_uuid_v4();
  // A text travels in the file message structure: the body sits in `file_name`, the size is 0, and
  // `file_type` tells it apart from a real file.
  message.file_name = std::move(text);
  message.file_size = 0;
  message.file_type = kFileTypeText;
  message.direction = kDirectionSend;
  message.status = kStatusPending;
  message.timestamp = unix_millis_now();
  message.progress = 0.0F;
  // Copied out first, because the message is moved away in the next step and the id is needed
  // twice more.
  const std::string id = message.message_id;
  // Awaited before the delivery is spawned, so the task does not start ahead of the message it
  // delivers.
  co_await add_transfer_message(task_context(*state->transfer_manager), std::move(message));
  if (peer) spawn_delivery(state, id, *peer, "Immediate text delivery deferred: ");
  co_return json_string(id);
}

asio::awaitable<void> queued_text_pass(std::shared_ptr<AppState> state) {
  // Both device lists are read once and serve the whole pass; a peer that appears meanwhile is
  // picked up by the next one.
  std::vector<Device> live = list_discovered_devices(*state->discovery);
  Result<std::vector<Device>> saved = co_await saved_devices(state);
  if (!saved) {
    console(*state).err("Queued text delivery skipped: " + saved.error().text);
    co_return;
  }
  std::shared_ptr<Database> db = state->database;
  auto read = [db] { return get_pending_outgoing_texts(*db); };
  Result<std::vector<ChatMessage>> pending = co_await on_pool(*state, std::move(read));
  if (!pending) {
    console(*state).err("Queued text delivery skipped: " + std::string(kLoadHistoryFailed) + pending.error().text);
    co_return;
  }
  for (const ChatMessage& message : *pending) {
    std::optional<Device> online = resolve_online_device(message.device_id, live, *saved);
    if (!online) continue;
    if (online->device_id != message.device_id) {
      auto merge = [db, old_id = message.device_id, new_id = online->device_id] {
        return merge_device_id(*db, old_id, new_id);
      };
      // The database moves to the new id first and the in-memory table follows only on success, so
      // a failed merge leaves this text for a later pass. `pending` keeps the old ids, so two
      // texts for the same changed peer run the merge twice with the same pair.
      Status merged = co_await on_pool(*state, std::move(merge));
      if (!merged) {
        console(*state).err("Failed to merge queued text history: " + merged.error().text);
        continue;
      }
      co_await move_device_messages(state->transfer_manager->device_messages, message.device_id, online->device_id);
    }
    spawn_delivery(state, message.message_id, *online, "Queued text delivery deferred: ");
  }
}

void spawn_queued_text_delivery(std::shared_ptr<AppState> state, std::chrono::milliseconds pause) {
  // Taken out beforehand because the order in which call arguments are evaluated is not fixed:
  // `state` could already be moved from when the executor is read.
  asio::any_io_executor executor = state->transfer_manager->runtime.executor;
  spawn_task(executor, queued_text_loop(std::move(state), pause), ReportEscapedException{"queued text delivery"});
}

}  // namespace skiff::commands

namespace skiff {

namespace {

boost::asio::awaitable<CommandAnswer> send_text_row(CommandCall& call) {
  auto task = commands::send_text(call.state, call.text(0), call.text(1));
  co_return co_await std::move(task);
}

}  // namespace

std::vector<CommandRow> text_command_rows() {
  return {{"send_text", true, {{"deviceId", ArgKind::kText}, {"text", ArgKind::kText}}, send_text_row}};
}

}  // namespace skiff
