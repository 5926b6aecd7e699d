/*
 * Carries transfer status reports and control actions to a peer over HTTP. A queued control is
 * stored per message id in `pending_controls`, where a newer one replaces the older, and
 * `control_senders` keeps one delivery task per id. That task sends whatever the table holds at
 * the time, removes it once the peer has accepted it, and ends when nothing is left. The record
 * must be written before the sender is registered, because the task's way of ending relies on that
 * order.
 */
#include "transfer/wire/control_delivery.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "transfer/table_ops.h"
#include "transfer/wire/send_requests.h"
#include "util/async_runtime.h"
#include "util/http_status.h"
#include "util/sleep.h"
#include "util/task_strand.h"

namespace skiff {

namespace asio = boost::asio;

namespace detail {

bool is_refusal(unsigned status) {
  // Only 4xx and 5xx count as refusals: 404 fails the request, while 204 or 302 passes as
  // delivered.
  return status >= 400 && status <= 599;
}

std::string refusal_text(const std::string& what, const HttpRequest& request, unsigned status) {
  return what + " to http://" + request.host + ":" + std::to_string(request.port) + request.target +
         " failed: " + status_line_text(status);
}

}  // namespace detail

bool is_control_action(std::string_view action) {
  return action == "pause" || action == "resume" || action == "cancel" || action == "retry";
}

// Makes a single attempt; a transport error and a refusing status both come back as a failed
// status, and repeating is left to the caller.
asio::awaitable<Status> push_transfer_status(RemoteTransferStatus status, std::shared_ptr<HttpClient> client,
                                             std::string ip, std::string own_device_id, std::uint16_t port) {
  HttpRequest request = json_post(std::move(ip), port, "/transfer-status", {{"X-Device-Id", std::move(own_device_id)}},
                                  remote_transfer_status_to_json(status), kStatusPushTimeout);
  // `send` takes the request by move, so the error text needs this copy of host, port and target.
  const HttpRequest shown = request;
  Result<HttpResponse> response = co_await client->send(std::move(request));
  if (!response) co_return fail(response.error());
  if (detail::is_refusal(response->status))
    co_return fail(detail::refusal_text("Status push", shown, response->status));
  co_return Status{};
}

asio::awaitable<Status> send_transfer_control(std::shared_ptr<HttpClient> client, std::string ip, std::uint16_t port,
                                              std::string message_id, std::string action,
                                              std::chrono::milliseconds retry_wait) {
  const std::string body = remote_transfer_control_to_json(RemoteTransferControl{message_id, action});
  for (int attempt = 0; attempt < kControlAttempts; ++attempt) {
    // `ip` is copied, not moved, since a later attempt builds its request from it again.
    HttpRequest request = json_post(ip, port, "/transfer-control", {}, body, kControlTimeout);
    const HttpRequest shown = request;
    Result<HttpResponse> response = co_await client->send(std::move(request));
    // Starts as success and is overwritten by either kind of failure.
    Status outcome;
    if (!response) {
      outcome = fail(response.error());
    } else if (detail::is_refusal(response->status)) {
      outcome = fail(detail::refusal_text("Transfer control", shown, response->status));
    }
    if (outcome) co_return Status{};
    if (attempt + 1 == kControlAttempts) co_return outcome;
    // The wait grows with each failed attempt: with a `retry_wait` of 200 ms it is 200 ms, then
    // 400 ms. The last attempt returns its error without waiting.
    co_await sleep_for(retry_wait * (attempt + 1));
  }
  co_return fail("Transfer control failed");  // not reached
}

asio::awaitable<Status> queue_transfer_control(std::shared_ptr<TransferManager> manager, std::string ip,
                                               std::string message_id, std::string action, std::uint16_t port) {
  if (!is_control_action(action)) co_return fail(kUnsupportedControlAction);
  {
    // Overwrites an undelivered action of the same message, so a "pause" still waiting when
    // "resume" is queued is not sent afterwards.
    auto access = co_await manager->pending_controls->write();
    (*access)[message_id] = PendingControl{std::move(ip), port, std::move(action)};
  }
  bool started;
  {
    auto senders = co_await manager->control_senders.lock();
    // False when a task already serves this message; that task will find the new record by itself.
    started = senders->insert(message_id).second;
  }
  if (started) {
    spawn_task(manager->runtime.executor, deliver_transfer_control(manager, std::move(message_id)),
               ReportEscapedException{"transfer control delivery"});
  }
  // Success means the action was queued, not that the peer has it.
  co_return Status{};
}

asio::awaitable<void> deliver_transfer_control(std::shared_ptr<TransferManager> manager, std::string message_id) {
  for (;;) {
    std::optional<PendingControl> record;
    {
      auto access = co_await manager->pending_controls->read();
      auto found = access->find(message_id);
      if (found != access->end()) record = found->second;
    }
    if (!record) {
      // Looks again under the senders lock before giving up the id. A record written since the
      // first look may belong to a caller that found the id taken and started no task. One written
      // after this second look has its caller wait for the lock, find the id gone and start a new
      // task.
      auto senders = co_await manager->control_senders.lock();
      bool appeared;
      {
        auto access = co_await manager->pending_controls->read();
        appeared = access->count(message_id) != 0;
      }
      if (appeared) continue;
      senders->erase(message_id);
      co_return;
    }
    Status delivered = co_await send_transfer_control(manager->http_client, record->peer_ip, record->peer_port,
                                                      message_id, record->action);
    if (delivered) {
      {
        auto access = co_await manager->pending_controls->write();
        auto found = access->find(message_id);
        // The action may have been replaced while the request was under way. If "pause" was sent
        // and "resume" is now stored, the record differs, stays, and goes out in the next round.
        if (found != access->end() && found->second.peer_ip == record->peer_ip &&
            found->second.peer_port == record->peer_port && found->second.action == record->action) {
          access->erase(found);
        }
      }
      // The peer stops reporting "paused" only now: the reports it sent before this arrived are
      // stragglers for another window from here.
      if (record->action == "resume") co_await note_resumed(manager->resumed_at, message_id);
      continue;
    }
    // The record stays in the table, and the next round reads it afresh, so a newer action takes
    // the place of the one that failed. Rounds have no limit here.
    co_await sleep_for(kControlRedeliveryWait);
  }
}

asio::awaitable<void> push_paused_status(std::string ip, std::string own_device_id, std::string message_id,
                                         std::shared_ptr<HttpClient> client, std::uint16_t port) {
  // Reports only the id and the paused status, leaving the optional fields empty; a failed push is
  // dropped.
  RemoteTransferStatus report{std::move(message_id), kStatusPaused, std::nullopt, std::nullopt, std::nullopt};
  (void)co_await push_transfer_status(std::move(report), std::move(client), std::move(ip), std::move(own_device_id),
                                      port);
}

}  // namespace skiff
