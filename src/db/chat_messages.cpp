/*
 * Stores chat messages in SQLite and reads them back. Queries append their own WHERE and ORDER BY
 * text to one shared column list, and read_rows turns the result into ChatMessage values by column
 * position. Writes go through one thirteen-parameter insert, so the column list, the binds and the
 * reads must keep the same order. Each public operation holds the database's connection for its
 * whole run and hands back finished values, never a live statement. Row changes reach the change
 * journal through the connection's update hook, except when the whole table is emptied, which is
 * noted by hand.
 */
#include "db/chat_messages.h"

#include <string>

#include "db/detail/rows.h"
#include "db/detail/sqlite.h"

namespace skiff {

namespace detail {

namespace {

// How a negative INTEGER becomes an unsigned size or speed. With kKeepBits a stored -1 reads as
// 18446744073709551615, undoing the cast made in bind_and_run; with kAsZero it reads as 0.
enum class Negative { kKeepBits, kAsZero };

std::uint64_t unsigned_column(const Statement& statement, int index, Negative negative) {
  std::int64_t value = statement.column_int64(index);
  if (value < 0 && negative == Negative::kAsZero) return 0;
  return static_cast<std::uint64_t>(value);
}

// A failed read and an empty text both count as absent. This is the counterpart of bind_and_run,
// which stores an absent error or path as the empty text.
std::optional<std::string> optional_text(const Statement& statement, int index) {
  auto text = statement.column_text(index);
  if (!text || text->empty()) return std::nullopt;
  return std::move(*text);
}

// `rowids`, when given, receives the rowid of each row from the column after the message's.
SqlStatus read_rows(Statement& statement, std::vector<ChatMessage>& out, Negative negative,
                    std::vector<std::int64_t>* rowids = nullptr) {
  // A step has three outcomes: an error, false after the last row, or true with a row to decode.
  // Rows appended before an error stay in `out`, so callers must drop them.
  for (;;) {
    auto row = statement.step();
    if (!row) return sql_fail(row.error());
    if (!*row) return {};
    ChatMessage m;
    m.error = optional_text(statement, 11);
    m.file_path = optional_text(statement, 12);
    std::string* required[] = {&m.message_id, &m.device_id, &m.file_id, &m.file_name,
                               &m.file_type,  &m.direction, &m.status};
    // Paired by position with `required`: file_type is the fifth entry and reads column 5, because
    // column 4 is the integer file_size. A change to one array needs the same change in the other.
    const int required_columns[] = {0, 1, 2, 3, 5, 6, 7};
    for (std::size_t i = 0; i < std::size(required); ++i) {
      auto text = statement.column_text(required_columns[i]);
      if (!text) return sql_fail(text.error());
      *required[i] = std::move(*text);
    }
    m.file_size = unsigned_column(statement, 4, negative);
    m.timestamp = statement.column_int64(8);
    // Progress and speed are set on every row, so a message saved without them comes back with 0
    // rather than with an absent value.
    m.progress = static_cast<float>(statement.column_double(9));
    m.speed = unsigned_column(statement, 10, negative);
    // Column 13 exists only in statements built by select_with_rowid. Nothing can return between
    // this push and the next, so both lists grow together and an index means the same row in each.
    if (rowids != nullptr) rowids->push_back(statement.column_int64(13));
    out.push_back(std::move(m));
  }
}

}  // namespace

SqlStatus read_chat_message_rows(Statement& statement, std::vector<ChatMessage>& out) {
  return read_rows(statement, out, Negative::kKeepBits);
}

SqlStatus read_chat_message_rows_with_rowids(Statement& statement, std::vector<ChatMessage>& out,
                                             std::vector<std::int64_t>& rowids) {
  return read_rows(statement, out, Negative::kKeepBits, &rowids);
}

// Differs from the readers above in two ways: a negative size or speed becomes 0, and a failure
// returns no partial rows.
SqlResult<std::vector<ChatMessage>> read_chat_message_rows_checked(Statement& statement) {
  std::vector<ChatMessage> rows;
  if (auto read = read_rows(statement, rows, Negative::kAsZero); !read) return sql_fail(read.error());
  return rows;
}

}  // namespace detail

namespace {

using detail::kSelectChatMessageColumns;

// `rest` goes into the SQL as it stands, so it must be fixed text of the program; outside values
// belong in a `?` parameter.
std::string select_messages(std::string_view rest) {
  std::string sql(kSelectChatMessageColumns);
  sql += "FROM chat_messages\n";
  sql += rest;
  return sql;
}

// Runs one message query with an optional text argument and collects every row; on any failure
// the rows read so far are dropped.
Result<std::vector<ChatMessage>> query_messages(Database& db, std::string_view rest,
                                                std::optional<std::string_view> argument) {
  // Declared before the statement and so destroyed after it: the statement is finished while the
  // connection is still held.
  detail::LockedConnection connection(db);
  auto statement = connection->prepare(select_messages(rest));
  if (!statement) return tl::unexpected(statement.error().to_error());
  // The SQL in `rest` must contain one `?` exactly when an argument is given.
  if (argument) {
    if (auto bound = statement->bind_text(1, *argument); !bound) return tl::unexpected(bound.error().to_error());
  }
  std::vector<ChatMessage> rows;
  if (auto read = detail::read_chat_message_rows(*statement, rows); !read) {
    return tl::unexpected(read.error().to_error());
  }
  return rows;
}

Status run_delete(Database& db, const char* sql, std::optional<std::string_view> argument) {
  detail::LockedConnection connection(db);
  auto statement = connection->prepare(sql);
  if (!statement) return tl::unexpected(statement.error().to_error());
  if (argument) {
    if (auto bound = statement->bind_text(1, *argument); !bound) return tl::unexpected(bound.error().to_error());
  }
  if (auto ran = statement->run(); !ran) return tl::unexpected(ran.error().to_error());
  return {};
}

}  // namespace

namespace {

// The order of these names sets the parameter numbers in bind_and_run. Parameters count from 1 and
// result columns from 0, so file_size is parameter 5 here and column 4 in read_rows.
constexpr const char* kMessageColumns =
    "(message_id, device_id, file_id, file_name, file_size, file_type, direction, status, timestamp, progress, "
    "speed, error, file_path)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Binds a whole message as the thirteen parameters of the statement and runs it once.
detail::SqlStatus bind_and_run(detail::Statement& statement, const ChatMessage& m) {
  // The lambda lets a failed bind leave the chain early and still reach the reset below.
  auto result = [&]() -> detail::SqlStatus {
    if (auto r = statement.bind_text(1, m.message_id); !r) return r;
    if (auto r = statement.bind_text(2, m.device_id); !r) return r;
    if (auto r = statement.bind_text(3, m.file_id); !r) return r;
    if (auto r = statement.bind_text(4, m.file_name); !r) return r;
    // Sizes of 2^63 and above become negative in SQLite's signed INTEGER; reading with kKeepBits
    // restores them.
    if (auto r = statement.bind_int64(5, static_cast<std::int64_t>(m.file_size)); !r) return r;
    if (auto r = statement.bind_text(6, m.file_type); !r) return r;
    if (auto r = statement.bind_text(7, m.direction); !r) return r;
    if (auto r = statement.bind_text(8, m.status); !r) return r;
    if (auto r = statement.bind_int64(9, m.timestamp); !r) return r;
    if (auto r = statement.bind_double(10, static_cast<double>(m.progress.value_or(0.0F))); !r) return r;
    if (auto r = statement.bind_int64(11, static_cast<std::int64_t>(m.speed.value_or(0))); !r) return r;
    if (auto r = statement.bind_text(12, m.error.value_or("")); !r) return r;
    if (auto r = statement.bind_text(13, m.file_path.value_or("")); !r) return r;
    return statement.run();
  }();
  // SQLite refuses new binds on a statement that has been stepped and not reset, so the batch
  // writer depends on this before its next message.
  statement.reset();
  return result;
}

// Runs one statement that takes a whole message as its thirteen parameters.
Status write_message(Database& db, const std::string& sql, const ChatMessage& m) {
  detail::LockedConnection connection(db);
  auto statement = connection->prepare(sql);
  if (!statement) return tl::unexpected(statement.error().to_error());
  if (auto ran = bind_and_run(*statement, m); !ran) return tl::unexpected(ran.error().to_error());
  return {};
}

// Every column but the key, from the row the statement tried to insert.
constexpr const char* kUpdateFromExcluded =
    "\nON CONFLICT(message_id) DO UPDATE SET\n"
    "device_id = excluded.device_id, file_id = excluded.file_id, "
    "file_name = excluded.file_name, file_size = excluded.file_size, "
    "file_type = excluded.file_type, direction = excluded.direction, "
    "status = excluded.status, timestamp = excluded.timestamp, "
    "progress = excluded.progress, speed = excluded.speed, error = excluded.error, "
    "file_path = excluded.file_path";

// One statement, so that no transfer can end between a check and the write.
const std::string& write_back_sql() {
  // In the WHERE, chat_messages is the stored row and excluded the incoming one. Stored
  // 'completed' with incoming 'transferring' changes nothing; incoming 'failed' replaces it. The
  // condition guards only the update, so a new message_id is inserted whatever its status.
  static const std::string sql = std::string("INSERT INTO chat_messages\n") + kMessageColumns + kUpdateFromExcluded +
                                 "\nWHERE chat_messages.status NOT IN ('completed', 'failed', 'canceled')\n"
                                 "   OR excluded.status IN ('completed', 'failed', 'canceled')";
  return sql;
}

}  // namespace

// An INSERT OR REPLACE would delete the old row and insert another with a new rowid, which is why
// the conflict clause updates in place.
Status upsert_chat_message(Database& db, const ChatMessage& m) {
  // A replaced row keeps its place (its rowid): rows of equal time read back in arrival order.
  static const std::string sql = std::string("INSERT INTO chat_messages\n") + kMessageColumns + kUpdateFromExcluded;
  return write_message(db, sql, m);
}

Status write_back_chat_message(Database& db, const ChatMessage& m) {
  return write_message(db, write_back_sql(), m);
}

// The pointers must not be null. Of five messages whose third fails, the first two are committed,
// `written` is 2, the last two are not tried and the error is returned.
Status write_back_chat_messages(Database& db, const std::vector<const ChatMessage*>& messages, std::size_t& written) {
  written = 0;
  if (messages.empty()) return {};
  detail::LockedConnection connection(db);
  auto transaction = detail::Transaction::begin_immediate(*connection);
  if (!transaction) return tl::unexpected(transaction.error().to_error());
  auto statement = connection->prepare(write_back_sql());
  if (!statement) return tl::unexpected(statement.error().to_error());
  // Holds the result of the latest write and tests true while writes succeed.
  detail::SqlStatus failure;
  for (const ChatMessage* message : messages) {
    failure = bind_and_run(*statement, *message);
    if (!failure) break;
    // Counts statements that ran, including those whose WHERE left a final row untouched.
    ++written;
  }
  // What was written before a failure stays written.
  if (auto committed = transaction->commit(); !committed) {
    // Without the commit none of the batch is kept, so the count must not claim otherwise.
    written = 0;
    return tl::unexpected(committed.error().to_error());
  }
  if (!failure) return tl::unexpected(failure.error().to_error());
  return {};
}

// A missing row is a success holding an empty optional; only a failed query gives an error.
Result<std::optional<ChatMessage>> get_chat_message(Database& db, std::string_view message_id) {
  auto rows = query_messages(db,
                             "WHERE message_id = ?\n"
                             "LIMIT 1",
                             message_id);
  if (!rows) return tl::unexpected(rows.error());
  if (rows->empty()) return std::optional<ChatMessage>();
  return std::optional<ChatMessage>(std::move(rows->front()));
}

Result<std::vector<ChatMessage>> get_messages_for_device(Database& db, std::string_view device_id) {
  return query_messages(db,
                        "WHERE device_id = ?\n"
                        "ORDER BY timestamp DESC",
                        device_id);
}

Result<std::vector<ChatMessage>> get_device_history(Database& db, std::string_view device_id) {
  // The index on (device_id, timestamp) ends in the rowid: this order costs no sort.
  return query_messages(db,
                        "WHERE device_id = ?\n"
                        "ORDER BY timestamp ASC, rowid ASC",
                        device_id);
}

namespace {

// Joins the two lists by index, which relies on read_rows having filled them in step.
std::vector<StoredMessage> with_rowids(std::vector<ChatMessage> messages, const std::vector<std::int64_t>& rowids) {
  std::vector<StoredMessage> rows;
  rows.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) rows.push_back(StoredMessage{rowids[i], std::move(messages[i])});
  return rows;
}

// The rowid follows the thirteen message columns, which puts it at index 13, where read_rows
// expects it.
std::string select_with_rowid(std::string_view rest) {
  std::string sql(kSelectChatMessageColumns);
  sql += "     , rowid\nFROM chat_messages\n";
  sql += rest;
  return sql;
}

}  // namespace

Result<std::vector<StoredMessage>> get_device_history_rows(Database& db, std::string_view device_id) {
  detail::LockedConnection connection(db);
  auto statement = connection->prepare(select_with_rowid("WHERE device_id = ?\nORDER BY timestamp ASC, rowid ASC"));
  if (!statement) return tl::unexpected(statement.error().to_error());
  if (auto bound = statement->bind_text(1, device_id); !bound) return tl::unexpected(bound.error().to_error());
  std::vector<ChatMessage> messages;
  std::vector<std::int64_t> rowids;
  if (auto read = detail::read_chat_message_rows_with_rowids(*statement, messages, rowids); !read) {
    return tl::unexpected(read.error().to_error());
  }
  return with_rowids(std::move(messages), rowids);
}

// Runs one lookup per rowid under a single hold of the connection. With {7, 9, 12} and row 9
// deleted, the result holds 7 and 12; a rowid given twice is returned twice.
Result<std::vector<StoredMessage>> get_chat_message_rows(Database& db, const std::vector<std::int64_t>& rowids) {
  detail::LockedConnection connection(db);
  auto statement = connection->prepare(select_with_rowid("WHERE rowid = ?"));
  if (!statement) return tl::unexpected(statement.error().to_error());
  std::vector<ChatMessage> messages;
  std::vector<std::int64_t> found;
  for (std::int64_t rowid : rowids) {
    if (auto bound = statement->bind_int64(1, rowid); !bound) return tl::unexpected(bound.error().to_error());
    auto read = detail::read_chat_message_rows_with_rowids(*statement, messages, found);
    // Comes before the error check so that the statement is ready for the next bind on the normal
    // path.
    statement->reset();
    if (!read) return tl::unexpected(read.error().to_error());
  }
  return with_rowids(std::move(messages), found);
}

// An empty text gives the pattern "%%", which matches every name, so the result is then the 100
// newest messages.
Result<std::vector<ChatMessage>> search_messages(Database& db, std::string_view text) {
  std::string pattern;
  pattern.reserve(text.size() + 2);
  pattern += '%';
  pattern += text;
  pattern += '%';
  return query_messages(db,
                        "WHERE file_name LIKE ?\n"
                        "ORDER BY timestamp DESC\n"
                        "LIMIT 100",
                        pattern);
}

Result<std::vector<ChatMessage>> get_recent_messages(Database& db) {
  return query_messages(db,
                        "ORDER BY timestamp DESC\n"
                        "LIMIT 500",
                        std::nullopt);
}

// These three conditions repeat those of the partial index idx_pending_texts. SQLite uses such an
// index only when the query implies its condition, so change both together.
Result<std::vector<ChatMessage>> get_pending_outgoing_texts(Database& db) {
  return query_messages(db,
                        "WHERE file_type = 'text'\n"
                        "  AND direction = 'send'\n"
                        "  AND status = 'pending'\n"
                        "ORDER BY timestamp ASC",
                        std::nullopt);
}

// Failed and canceled files are included, not just running ones: mark_interrupted_transfers turns
// unfinished files to 'failed' when the database is opened.
Result<std::vector<ChatMessage>> get_unfinished_incoming_files(Database& db) {
  return query_messages(db,
                        "WHERE direction = 'receive'\n"
                        "  AND file_type != 'text'\n"
                        "  AND status != 'completed'\n"
                        "ORDER BY timestamp ASC",
                        std::nullopt);
}

Status delete_messages_for_device(Database& db, std::string_view device_id) {
  return run_delete(db, "DELETE FROM chat_messages WHERE device_id = ?", device_id);
}

Status delete_chat_message(Database& db, std::string_view message_id) {
  return run_delete(db, "DELETE FROM chat_messages WHERE message_id = ?", message_id);
}

// The change is noted even if the delete failed. Noting it clears the row journal, so
// message_rows_changed_since answers nothing for earlier counts and its reader has to build anew.
Status delete_all_messages(Database& db) {
  Status deleted = run_delete(db, "DELETE FROM chat_messages", std::nullopt);
  // SQLite empties the table without reporting its rows one by one.
  db.note_message_change();
  return deleted;
}

}  // namespace skiff
