#pragma once

// The stored history: one row per text message or file transfer, in either direction.
//
// Every query reports a database that cannot be read (statement, bind, a failing step, a NULL in
// a required column) as a failure, so callers can tell "no such message" from "unreadable".

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "models/records.h"
#include "util/result.h"

namespace skiff {

// Inserts the message's row or replaces the row with the same message_id as a whole (the row
// keeps its place among rows of equal time). An absent
// progress is stored as 0.0, an absent speed as 0, an absent error or file path as the empty
// text; the thumbnail is not stored.
Status upsert_chat_message(Database& db, const ChatMessage& message);

// The same, except that a stored row whose status is final ("completed", "failed", "canceled")
// keeps it: a copy that is not final leaves that row as it is. Used to write back copies that
// may have been taken before the transfer ended.
Status write_back_chat_message(Database& db, const ChatMessage& message);
// Writes back each message as `write_back_chat_message` does, all in one transaction, in the
// given order. `written` tells how many were saved before a failure; those stay saved.
Status write_back_chat_messages(Database& db, const std::vector<const ChatMessage*>& messages, std::size_t& written);
// The row with that message id, or none when there is no such row.
Result<std::optional<ChatMessage>> get_chat_message(Database& db, std::string_view message_id);
// Every message of the device, newest first.
Result<std::vector<ChatMessage>> get_messages_for_device(Database& db, std::string_view device_id);
// Every message of the device, oldest first; rows of equal time in the order they were first
// stored.
Result<std::vector<ChatMessage>> get_device_history(Database& db, std::string_view device_id);
// A stored message with the rowid of its row (rowids grow with insertion; a replaced row keeps
// its own).
struct StoredMessage {
  std::int64_t rowid = 0;
  ChatMessage message;
};
// Every message of the device in the order of get_device_history, with their rowids.
Result<std::vector<StoredMessage>> get_device_history_rows(Database& db, std::string_view device_id);
// Of the given rowids, the rows that still exist, in the given order.
Result<std::vector<StoredMessage>> get_chat_message_rows(Database& db, const std::vector<std::int64_t>& rowids);
// At most 100 messages whose file_name matches LIKE "%" + text + "%", newest first. The text is
// used as given: "%" and "_" in it keep their wildcard meaning, ASCII letters match either case.
Result<std::vector<ChatMessage>> search_messages(Database& db, std::string_view text);
// The 500 newest messages of all devices, newest first.
Result<std::vector<ChatMessage>> get_recent_messages(Database& db);
// Outgoing texts still waiting for delivery, oldest first.
Result<std::vector<ChatMessage>> get_pending_outgoing_texts(Database& db);
// Received files of all devices that are not completed (their partial data may still be in the
// receive folder), oldest first.
Result<std::vector<ChatMessage>> get_unfinished_incoming_files(Database& db);

Status delete_messages_for_device(Database& db, std::string_view device_id);
Status delete_chat_message(Database& db, std::string_view message_id);
Status delete_all_messages(Database& db);

}  // namespace skiff
