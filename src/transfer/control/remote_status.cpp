#include <boost/asio/awaitable.hpp>

#include "models/peer_messages.h"
#include "transfer/control/message_peer.h"
#include "transfer/known_messages.h"
#include "transfer/message_table.h"
#include "transfer/receive/partial_downloads.h"
#include "transfer/receive/published_outcome.h"
#include "transfer/server/request_checks.h"
#include "transfer/table_ops.h"
#include "transfer/server/transfer_routes.h"

namespace skiff {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> add_id(SharedIdSet set, std::string id) {
  auto access = co_await set->write();
  access->insert(std::move(id));
}

asio::awaitable<void> remove_id(SharedIdSet set, std::string id) {
  auto access = co_await set->write();
  access->erase(id);
}

asio::awaitable<bool> any_paused_copy(SharedDeviceMessages store, std::string id) {
  auto access = co_await store->read();
  auto paused = [](const ChatMessage& message) { return message.status == kStatusPaused; };
  co_return static_cast<bool>(find_in_any_device(*access, id, paused));
}

asio::awaitable<bool> is_outgoing(SharedDeviceMessages store, std::string id) {
  auto access = co_await store->read();
  auto place = find_in_any_device(*access, id);
  co_return place&& place.message->direction == kDirectionSend;
}

asio::awaitable<std::shared_ptr<JobControl>> current_control(SharedTable<std::shared_ptr<JobControl>> controls,
                                                              std::string id) {
  auto access = co_await controls->read();
  auto found = access->find(id);
  co_return found != access->end() ? found->second : nullptr;
}

// Whether this side's resume of the message still waits for its delivery to the peer, which
// goes on reporting "paused" until it has it, however long that takes.
asio::awaitable<bool> resume_on_its_way(SharedTable<PendingControl> pending, std::string id) {
  auto access = co_await pending->read();
  auto found = access->find(id);
  co_return found != access->end() && found->second.action == "resume";
}

const std::string kOk = "ok";

}  // namespace

asio::awaitable<RouteResult> handle_transfer_status(RouteInput& input) {
  auto body = co_await read_request_body(input.headers, input.reader, input.options.body_timeout);
  if (!body) co_return fail(body.error());
  auto parsed = remote_transfer_status_from_json(*body);
  if (!parsed) co_return fail(parsed.error());
  const RemoteTransferStatus remote = std::move(*parsed);
  const std::string& id = remote.message_id;
  const std::string& status = remote.status;
  auto sender_header = input.headers.find("x-device-id");
  const std::string sender_id = sender_header != input.headers.end() ? sender_header->second : std::string();
  TransferTaskContext& context = input.context;
  // A mark for a message that this instance does not have would stay for good.
  if (!co_await is_known_message(context, id)) co_return kOk;
  std::optional<std::string> named;
  if (sender_header != input.headers.end()) named = sender_id;
  if (Status peer = co_await check_message_peer(context, id, input.peer_ip, named); !peer) co_return fail(peer.error());

  // A pause report older than this side's latest resume would pause the transfer again for good:
  // so is one sent before the peer has that resume.
  if (status == kStatusPaused) {
    if (co_await resumed_lately(context.resumed_at, id)) co_return kOk;
    if (co_await resume_on_its_way(context.pending_controls, id)) co_return kOk;
  }

  // The local marks follow what the peer reports.
  if (status == kStatusPaused) {
    co_await add_id(context.paused_transfers, id);
  } else if (status == kStatusPending) {
    co_await remove_id(context.canceled_transfers, id);
    co_await remove_id(context.paused_transfers, id);
  } else if (is_final_status(status)) {
    co_await remove_id(context.paused_transfers, id);
  } else if (status == kStatusTransferring) {
    if (co_await holds_id(context.paused_transfers, id)) co_return kOk;
    if (co_await any_paused_copy(context.device_messages, id)) co_return kOk;
    co_await remove_id(context.paused_transfers, id);
  }

  if (status == kStatusPaused || is_final_status(status)) {
    co_await erase_entry(context.receive_sessions, id);
    co_await erase_entry(context.progress_emitted_at, id);
  }

  if (status == kStatusCanceled) {
    co_await add_id(context.canceled_transfers, id);
    co_await discard_partial_download(context, input.receive_dir, id);
  } else if (status == kStatusCompleted && co_await is_outgoing(context.device_messages, id)) {
    // The receiver has published the file: that ends a cancel of it here.
    co_await remove_id(context.canceled_transfers, id);
  } else {
    if (co_await holds_id(context.canceled_transfers, id)) co_return kOk;
    if (status == kStatusCompleted) co_await remove_id(context.canceled_transfers, id);
  }

  // The run that a failed report stops is the one running before the report shows: once the
  // message shows failed, the user may retry it, and the retry's run must not be stopped by it.
  std::shared_ptr<JobControl> reported_run;
  if (status == kStatusFailed) reported_run = co_await current_control(context.job_controls, id);

  std::optional<ChatMessage> changed;
  std::uint64_t change = 0;
  bool found = false;
  std::optional<ChatMessage> published_here;
  {
    auto access = co_await context.device_messages->write();
    auto merge_into = [&](ChatMessage& message) {
      found = true;
      if (is_published_here(message, status)) {
        published_here = message;
        return;
      }
      if (ignores_remote_status(message.status, status) && !completion_overrides(message, status)) return;
      apply_remote_status(message, remote);
      changed = message;
      change = next_change_number();
    };
    if (!sender_id.empty()) {
      auto list = access->find(sender_id);
      if (list != access->end()) {
        if (ChatMessage* message = list->second.find(id)) merge_into(*message);
      }
    } else if (auto place = find_in_any_device(*access, id)) {
      merge_into(*place.message);
    }
  }
  if (!found) {
    auto stored = co_await stored_message(context, id);
    if (!stored) co_return fail(kFailedToReadStoredMessage);
    if (!*stored) co_return kOk;
    if (is_published_here(**stored, status)) {
      tell_sender_published(context, **stored);
      co_return kOk;
    }
    if (ignores_remote_status((*stored)->status, status) && !completion_overrides(**stored, status)) co_return kOk;
    ChatMessage copy = std::move(**stored);
    apply_remote_status(copy, remote);
    changed = std::move(copy);
  }
  if (published_here) tell_sender_published(context, *published_here);
  const bool failed_outgoing = changed && status == kStatusFailed && changed->direction == kDirectionSend;
  if (changed) co_await persist_and_emit(context, std::move(*changed), change);
  // The receiver refuses the rest of a transfer that it reports failed: the run that sends it
  // here stops, so that it neither goes on in vain nor holds a job slot, and a retry runs it again.
  if (failed_outgoing && reported_run && !reported_run->finished.load()) reported_run->fail_from_peer();
  co_return kOk;
}

}  // namespace skiff
