/*
 * Takes in one text message from a peer and turns it into a completed chat record. The sender is
 * recorded as a device first, then the body is read and checked, and the record is saved on the
 * blocking pool, mirrored into the in-memory messages and announced to the app. Lookup, save and
 * in-memory update happen under one lock, so two deliveries with the same id cannot both find
 * nothing stored.
 */
#include <boost/asio/awaitable.hpp>

#include "models/protocol.h"
#include "transfer/message_table.h"
#include "transfer/server/request_checks.h"
#include "transfer/receive/sender_bookkeeping.h"
#include "transfer/server/transfer_routes.h"
#include "util/decimal.h"
#include "util/text.h"

namespace skiff {

namespace asio = boost::asio;

namespace {

// The message id is not compared because the stored record was looked up by it. The timestamp
// counts, so a resend matches only with the same time; without a readable time header each arrival
// takes the current clock.
bool is_same_delivery(const ChatMessage& stored, const ChatMessage& incoming) {
  return stored.device_id == incoming.device_id && stored.file_type == kFileTypeText &&
         stored.direction == kDirectionReceive && stored.file_name == incoming.file_name &&
         stored.timestamp == incoming.timestamp;
}

}  // namespace

std::optional<std::int64_t> parse_message_timestamp(std::string_view text) {
  auto value = parse_decimal<std::int64_t>(text);
  if (!value) return std::nullopt;
  return *value;
}

asio::awaitable<RouteResult> handle_text_message(RouteInput& input) {
  auto sender = require_sender_id(input.headers);
  if (!sender) co_return fail(sender.error());
  const std::string sender_id = *sender;
  co_await remember_sender_device(input.headers, input.peer_ip, sender_id, input.context);

  auto body = co_await read_request_body(input.headers, input.reader, input.options.body_timeout);
  if (!body) co_return fail(body.error());
  if (!is_valid_utf8(*body)) co_return fail(kTextNotUtf8);

  ChatMessage message;
  // A missing or unacceptable id is replaced, not refused, so a resend of such a message is stored
  // as another one.
  auto id_header = input.headers.find("x-message-id");
  message.message_id = id_header != input.headers.end() && is_valid_transfer_id(id_header->second, kMaxTransferIdBytes)
                           ? id_header->second
                           : new_uuid_v4();
  message.device_id = sender_id;
  message.file_id = new_uuid_v4();
  // The text itself is kept in file_name; body is moved from and must not be read below.
  message.file_name = std::move(*body);
  message.file_size = 0;
  message.file_type = kFileTypeText;
  message.direction = kDirectionReceive;
  message.status = kStatusCompleted;
  auto time_header = input.headers.find("x-message-timestamp");
  std::optional<std::int64_t> timestamp;
  if (time_header != input.headers.end()) timestamp = parse_message_timestamp(time_header->second);
  message.timestamp = timestamp ? *timestamp : unix_millis_now();
  message.progress = 100.0f;

  std::shared_ptr<TransferStore> store = input.context.database;
  {
    AsyncMutex::Guard held = co_await input.context.received_text_lock->lock();
    auto stored = co_await stored_message(input.context, message.message_id);
    // A store that cannot answer must not let the text overwrite a record it could not see.
    if (!stored) co_return fail(kFailedToReadStoredMessage);
    if (*stored) {
      if (is_same_delivery(**stored, message)) co_return std::string("ok");
      co_return fail(kMessageIdConflicts, ErrorKind::kConflict);
    }
    auto save = [store, message] { return store->upsert_chat_message(message); };
    Status saved = co_await input.context.runtime.blocking->run(save);
    if (!saved) co_return fail(kFailedToPersistText);
    co_await upsert_memory_message(input.context.device_messages, sender_id, message);
  }
  // Reached only for a newly stored text; a repeat has already answered "ok" without a second
  // event.
  emit_chat_message_updated(*input.context.app_handle, message);
  co_return std::string("ok");
}

}  // namespace skiff
