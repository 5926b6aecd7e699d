#pragma once

// Connection-level steps shared by the storage operations. Each runs while its caller holds the
// Database lock and takes no lock itself.

#include <string_view>
#include <vector>

#include "db/detail/sqlite.h"
#include "models/records.h"

namespace skiff::detail {

// The thirteen columns of chat_messages in table order, as every message reader selects them.
inline constexpr std::string_view kSelectChatMessageColumns =
    "SELECT message_id, device_id, file_id, file_name, file_size, file_type,\n"
    "       direction, status, timestamp, progress, speed, error, file_path\n";

// How a failed statement of a history move is treated.
enum class MoveFailure {
  kStop,      // stop at the first failure and report it
  kContinue,  // attempt every statement; report nothing (start-up de-duplication)
};

// Moves a device's history from old_id to new_id: drops the old copies of messages that the new
// id also holds, re-points the rest, deletes the old device row.
SqlStatus move_device_history(Connection& connection, std::string_view old_id, std::string_view new_id,
                              MoveFailure on_failure);

// Appends one ChatMessage per result row of a statement that selects the thirteen columns.
// A failing step or a NULL in a required text column is a failure; file_size and speed come
// back as the same 64 bits that were stored.
SqlStatus read_chat_message_rows(Statement& statement, std::vector<ChatMessage>& out);
// The same, for a statement that selects the rowid after the message's columns.
SqlStatus read_chat_message_rows_with_rowids(Statement& statement, std::vector<ChatMessage>& out,
                                             std::vector<std::int64_t>& rowids);
// As above, but a negative file_size or speed reads as 0, and no rows are answered on failure.
SqlResult<std::vector<ChatMessage>> read_chat_message_rows_checked(Statement& statement);

// Inserts or replaces one settings row.
SqlStatus save_setting_value(Connection& connection, std::string_view key, std::string_view value);

}  // namespace skiff::detail
