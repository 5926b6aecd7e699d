/*
 * Sends a stored text message to a peer over HTTP and records its completion. The outer function
 * claims the message id in the manager's set of active senders, runs the delivery and gives the id
 * back however that ends. The delivery itself reads the row, posts the text and reads the row
 * again before writing the completed state, so both the claim and the row's status guard against
 * sending or marking a text wrongly.
 */
#include "transfer/send/text_delivery.h"

#include <boost/asio/this_coro.hpp>

#include "transfer/message_table.h"
#include "transfer/wire/send_requests.h"

namespace skiff {

namespace asio = boost::asio;

namespace detail {

// A failed read and a missing row count as not pending too, so both callers then stop with success
// and write nothing.
bool still_pending(const Result<std::optional<ChatMessage>>& stored) {
  return stored && *stored && is_pending_outgoing_text(**stored);
}

asio::awaitable<Status> deliver_stored_text(std::shared_ptr<TransferManager> manager, std::string message_id,
                                            std::string ip, std::uint16_t port, std::string own_device_id,
                                            std::string own_device_name) {
  TransferTaskContext context = task_context(*manager);
  Result<std::optional<ChatMessage>> stored = co_await stored_message(context, message_id);
  if (!still_pending(stored)) co_return Status{};
  const ChatMessage message = **stored;

  HttpRequest request;
  request.method = "POST";
  request.host = std::move(ip);
  request.port = port;
  request.target = "/text";
  request.headers = device_headers(own_device_id, own_device_name, manager->server_port.load());
  request.headers.emplace_back("X-Message-Id", message.message_id);
  request.headers.emplace_back("X-Message-Timestamp", std::to_string(message.timestamp));
  request.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  // The text to send is taken from the row's file_name field.
  request.body = message.file_name;
  request.timeout = kTextTimeout;
  Result<HttpResponse> response = co_await context.http_client->send(std::move(request));
  // Both failure exits come before the write below, so the row keeps its pending status and can be
  // tried again.
  if (!response) co_return fail(response.error());
  if (!is_success_status(response->status)) co_return require_success(*response, "Text delivery");

  // The row may have changed while the request was under way; one that is no longer pending must
  // not be overwritten as completed.
  Result<std::optional<ChatMessage>> again = co_await stored_message(context, message_id);
  if (!still_pending(again)) co_return Status{};
  ChatMessage delivered = message;
  delivered.status = kStatusCompleted;
  delivered.progress = 100.0f;
  delivered.speed.reset();
  delivered.error.reset();
  co_await add_transfer_message(context, std::move(delivered));
  co_return Status{};
}

}  // namespace detail

bool is_pending_outgoing_text(const ChatMessage& message) {
  return message.file_type == kFileTypeText && message.direction == kDirectionSend && message.status == kStatusPending;
}

asio::awaitable<Status> deliver_text(std::shared_ptr<TransferManager> manager, std::string message_id, std::string ip,
                                     std::uint16_t port, std::string own_device_id, std::string own_device_name) {
  {
    auto senders = co_await manager->text_senders.lock();
    // The set is unlocked at the end of this block, before the request, so texts with other ids
    // can be delivered meanwhile.
    if (!senders->insert(message_id).second) co_return Status{};
  }
  Status result;
  std::exception_ptr failure;
  try {
    result = co_await detail::deliver_stored_text(manager, message_id, std::move(ip), port, std::move(own_device_id),
                                                  std::move(own_device_name));
  } catch (...) {
    // A catch handler cannot contain co_await, so the exception is kept until the id has been
    // erased and is rethrown after that.
    failure = std::current_exception();
  }
  // Also a canceled delivery gives its id back, or the text could never be sent again.
  co_await asio::this_coro::reset_cancellation_state();
  {
    auto senders = co_await manager->text_senders.lock();
    senders->erase(message_id);
  }
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

}  // namespace skiff
