#include "db/database.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string_view>
#include <utility>

#include <sqlite3.h>

#include "db/detail/rows.h"
#include "db/detail/sqlite.h"
#include "db/settings_rows.h"
#include "models/device_rules.h"
#include "models/protocol.h"
#include "util/text.h"

namespace skiff {

std::string StorageError::text() const {
  if (message && code) return *message + " (code " + std::to_string(*code) + ")";
  if (code) return "an SQLite error (code " + std::to_string(*code) + ")";
  if (message) return *message;
  return "an SQLite error";
}

Database::Database(std::unique_ptr<detail::Connection> connection) : connection_(std::move(connection)) {
  // Every row change of the connection passes here, whatever statement made it; a DELETE
  // without WHERE is the one change SQLite does not report, and its caller notes it itself.
  sqlite3_update_hook(
      connection_->handle(),
      [](void* self, int, const char*, const char* table, sqlite3_int64 rowid) {
        auto* db = static_cast<Database*>(self);
        const std::string_view name(table);
        if (name == "chat_messages") db->note_message_row_change(rowid);
        if (name == "devices") db->device_changes_.fetch_add(1);
      },
      this);
}

namespace {
// Enough for every change between two polls of a busy conversation; beyond, a reader builds
// anew from the rows.
constexpr std::size_t kJournalLength = 1 << 15;
}  // namespace

void Database::note_message_change() {
  std::lock_guard lock(journal_mutex_);
  journal_.clear();
  journal_known_from_ = message_changes_.fetch_add(1) + 1;
}

void Database::note_message_row_change(std::int64_t rowid) {
  std::lock_guard lock(journal_mutex_);
  const std::uint64_t count = message_changes_.fetch_add(1) + 1;
  journal_.emplace_back(count, rowid);
  if (journal_.size() > kJournalLength) {
    journal_known_from_ = journal_.front().first;
    journal_.pop_front();
  }
}

std::optional<Database::RowChanges> Database::message_rows_changed_since(std::uint64_t since) const {
  std::lock_guard lock(journal_mutex_);
  if (since < journal_known_from_) return std::nullopt;
  RowChanges changes;
  changes.upto = message_changes_.load();
  auto first = std::upper_bound(journal_.begin(), journal_.end(), since,
                                [](std::uint64_t count, const auto& entry) { return count < entry.first; });
  for (auto it = first; it != journal_.end(); ++it) changes.rowids.push_back(it->second);
  std::sort(changes.rowids.begin(), changes.rowids.end());
  changes.rowids.erase(std::unique(changes.rowids.begin(), changes.rowids.end()), changes.rowids.end());
  return changes;
}

Database::~Database() = default;

void Database::close() {
  std::lock_guard lock(mutex_);
  // Without memory for even an empty connection the file stays open: the log it leaves is
  // taken back in at the next start.
  auto empty = detail::Connection::open(":memory:");
  if (empty) *connection_ = std::move(*empty);
}

namespace detail {

SqlStatus move_device_history(Connection& connection, std::string_view old_id, std::string_view new_id,
                              MoveFailure on_failure) {
  struct Step {
    std::string_view sql;
    std::string_view first;
    std::string_view second;
    bool has_second;
  };
  const Step steps[] = {
      {"DELETE FROM chat_messages WHERE device_id = ?\n"
       "AND message_id IN (SELECT message_id FROM chat_messages WHERE device_id = ?)",
       old_id, new_id, true},
      {"UPDATE chat_messages SET device_id = ? WHERE device_id = ?", new_id, old_id, true},
      {"DELETE FROM devices WHERE device_id = ?", old_id, {}, false},
  };
  for (const Step& step : steps) {
    auto result = [&]() -> SqlStatus {
      auto statement = connection.prepare(step.sql);
      if (!statement) return sql_fail(statement.error());
      if (auto bound = statement->bind_text(1, step.first); !bound) return bound;
      if (step.has_second) {
        if (auto bound = statement->bind_text(2, step.second); !bound) return bound;
      }
      return statement->run();
    }();
    if (!result && on_failure == MoveFailure::kStop) return result;
  }
  return {};
}

}  // namespace detail

namespace {

using detail::Connection;
using detail::SqlStatus;

constexpr int kSchemaVersion = 2;

constexpr const char* kCreateTables[] = {
    "CREATE TABLE IF NOT EXISTS schema_migrations (\n"
    "  version INTEGER PRIMARY KEY,\n"
    "  applied_at INTEGER NOT NULL\n"
    ")",
    "CREATE TABLE IF NOT EXISTS devices (\n"
    "  device_id TEXT PRIMARY KEY,\n"
    "  device_name TEXT NOT NULL,\n"
    "  device_type TEXT NOT NULL,\n"
    "  ip TEXT NOT NULL,\n"
    "  port INTEGER NOT NULL,\n"
    "  last_seen INTEGER NOT NULL,\n"
    "  alias TEXT,\n"
    "  is_favorite INTEGER DEFAULT 0\n"
    ")",
    "CREATE TABLE IF NOT EXISTS settings (\n"
    "  key TEXT PRIMARY KEY,\n"
    "  value TEXT NOT NULL\n"
    ")",
    "CREATE TABLE IF NOT EXISTS chat_messages (\n"
    "  message_id TEXT PRIMARY KEY,\n"
    "  device_id TEXT NOT NULL,\n"
    "  file_id TEXT NOT NULL,\n"
    "  file_name TEXT NOT NULL,\n"
    "  file_size INTEGER NOT NULL,\n"
    "  file_type TEXT NOT NULL,\n"
    "  direction TEXT NOT NULL,\n"
    "  status TEXT NOT NULL,\n"
    "  timestamp INTEGER NOT NULL,\n"
    "  progress REAL,\n"
    "  speed INTEGER,\n"
    "  error TEXT,\n"
    "  file_path TEXT\n"
    ")",
    "CREATE TABLE IF NOT EXISTS resume_points (\n"
    "  file_id TEXT PRIMARY KEY,\n"
    "  file_name TEXT NOT NULL,\n"
    "  file_size INTEGER NOT NULL,\n"
    "  chunk_size INTEGER NOT NULL,\n"
    "  total_chunks INTEGER NOT NULL,\n"
    "  checksum TEXT NOT NULL,\n"
    "  received_chunks TEXT NOT NULL,\n"
    "  updated_at INTEGER NOT NULL\n"
    ")",
};

constexpr const char* kNormalizeDeviceTypes =
    "UPDATE devices\n"
    "SET device_type = CASE WHEN lower(device_type) = 'android' THEN 'android' ELSE 'desktop' END";

constexpr const char* kCreateMessageIndexes[] = {
    // The per-device conversation, newest first.
    "CREATE INDEX IF NOT EXISTS idx_device_time ON chat_messages(device_id, timestamp)",
    // The search and the history page, newest first over all devices. It also holds every column
    // that the page's totals and filter read, so they scan this index rather than the table.
    "CREATE INDEX IF NOT EXISTS idx_message_time ON chat_messages(timestamp, direction, file_size, file_name)",
    // The texts still to deliver, oldest first: the queued-text pass asks for them every second,
    // and reading the whole history for the few (mostly none) that wait would cost in proportion
    // to the history. Only such rows are in it, so it costs the writes of other rows nothing.
    "CREATE INDEX IF NOT EXISTS idx_pending_texts ON chat_messages(timestamp)\n"
    "WHERE file_type = 'text' AND direction = 'send' AND status = 'pending'",
};

Error stop(std::string_view what, const StorageError& error) {
  return Error{std::string(what) + ": " + error.text()};
}

// Adds a TEXT column to chat_messages when an older file lacks it. The column names are fixed
// words of this program, never outside input.
SqlStatus ensure_chat_message_column(Connection& connection, std::string_view column) {
  auto statement = connection.prepare("PRAGMA table_info(chat_messages)");
  if (!statement) return detail::sql_fail(statement.error());
  for (;;) {
    auto row = statement->step();
    // A failing step counts as the end of the rows; the ALTER then reports the real state.
    if (!row || !*row) break;
    auto name = statement->column_text(1);
    if (!name) return detail::sql_fail(name.error());
    if (*name == column) return {};
  }
  std::string alter = "ALTER TABLE chat_messages ADD COLUMN " + std::string(column) + " TEXT";
  return connection.exec(alter.c_str());
}

struct DedupCandidate {
  std::string device_id;
  std::string device_type;
  std::string ip;
  std::int64_t last_seen = 0;
  std::string alias;
  bool is_favorite = false;
};

// Folds saved devices that denote the same machine (same ip text, same normalised kind) into
// the one seen last. Best effort: every failed statement is skipped.
void deduplicate_devices(Connection& connection) {
  using Key = std::pair<std::string, std::string>;  // ip, normalised kind
  std::map<Key, std::vector<DedupCandidate>> groups;
  {
    auto query = connection.prepare("SELECT device_id, device_type, ip, last_seen, alias, is_favorite FROM devices");
    if (!query) return;
    for (;;) {
      // A failing step ends the reading; the candidates read so far are still merged.
      auto row = query->step();
      if (!row || !*row) break;
      DedupCandidate candidate;
      candidate.device_id = query->column_text(0).value_or("");
      candidate.device_type = query->column_text(1).value_or("");
      candidate.ip = query->column_text(2).value_or("");
      candidate.last_seen = query->column_int64(3);
      candidate.alias = query->column_text(4).value_or("");
      candidate.is_favorite = query->column_int64(5) != 0;
      Key key(candidate.ip, normalize_device_type(candidate.device_type));
      groups[std::move(key)].push_back(std::move(candidate));
    }
  }

  for (auto& [key, group] : groups) {
    if (group.size() < 2) continue;
    std::stable_sort(group.begin(), group.end(),
                     [](const DedupCandidate& a, const DedupCandidate& b) { return a.last_seen < b.last_seen; });
    const DedupCandidate& survivor = group.back();
    std::string alias = survivor.alias;
    bool favorite = false;
    for (const DedupCandidate& candidate : group) {
      if (alias.empty() && !candidate.alias.empty()) alias = candidate.alias;
      favorite = favorite || candidate.is_favorite;
    }
    if (auto update =
            connection.prepare("UPDATE devices SET device_type = ?, alias = ?, is_favorite = ? WHERE device_id = ?")) {
      if (update->bind_text(1, key.second) && update->bind_text(2, alias) && update->bind_int64(3, favorite ? 1 : 0) &&
          update->bind_text(4, survivor.device_id)) {
        (void)update->run();
      }
    }
    for (std::size_t i = 0; i + 1 < group.size(); ++i) {
      (void)detail::move_device_history(connection, group[i].device_id, survivor.device_id,
                                        detail::MoveFailure::kContinue);
    }
  }
}

SqlStatus record_schema_version(Connection& connection) {
  {
    auto query = connection.prepare("SELECT version FROM schema_migrations WHERE version = ?");
    if (!query) return detail::sql_fail(query.error());
    if (auto bound = query->bind_int64(1, kSchemaVersion); !bound) return bound;
    auto row = query->step();
    // A failing step counts as no row: the insert follows and reports the real state.
    if (row && *row) return {};
  }
  auto insert = connection.prepare("INSERT INTO schema_migrations (version, applied_at) VALUES (?, ?)");
  if (!insert) return detail::sql_fail(insert.error());
  if (auto bound = insert->bind_int64(1, kSchemaVersion); !bound) return bound;
  if (auto bound = insert->bind_int64(2, unix_seconds_now()); !bound) return bound;
  return insert->run();
}

// Write-ahead log with synchronous=NORMAL. A file that cannot take the log answers its old mode
// and is used in that mode; a failing statement (the file locked past the busy time-out) stops
// start-up like any other step.
SqlStatus use_write_ahead_log(Connection& connection) {
  {
    auto mode = connection.prepare("PRAGMA journal_mode = WAL");
    if (!mode) return detail::sql_fail(mode.error());
    if (auto ran = mode->run(); !ran) return ran;
  }
  return connection.exec("PRAGMA synchronous = NORMAL");
}

// Steps 2 to 8 of the start-up, under the lock.
Status prepare_schema(Database& db, const DatabaseOptions& options) {
  detail::LockedConnection connection(db);
  connection->set_busy_timeout(options.busy_timeout);
  for (const char* create : kCreateTables) {
    if (auto created = connection->exec(create); !created)
      return tl::unexpected(stop("Failed to create database tables", created.error()));
  }
  if (auto logged = use_write_ahead_log(*connection); !logged) {
    return tl::unexpected(stop("Failed to switch the database to its write-ahead log", logged.error()));
  }
  for (const char* column : {"error", "file_path"}) {
    if (auto added = ensure_chat_message_column(*connection, column); !added) {
      return tl::unexpected(stop(std::string("Failed to add the chat message column ") + column, added.error()));
    }
  }
  if (auto normalized = detail::exec_prepared(*connection, kNormalizeDeviceTypes); !normalized) {
    return tl::unexpected(stop("Failed to normalize device types", normalized.error()));
  }
  deduplicate_devices(*connection);
  for (const char* create : kCreateMessageIndexes) {
    if (auto indexed = connection->exec(create); !indexed) {
      return tl::unexpected(stop("Failed to create the message indexes", indexed.error()));
    }
  }
  if (auto recorded = record_schema_version(*connection); !recorded) {
    return tl::unexpected(stop("Failed to record the schema version", recorded.error()));
  }
  return {};
}

}  // namespace

Result<std::vector<InterruptedTransfer>> mark_interrupted_transfers(Database& db) {
  detail::LockedConnection connection(db);
  auto transaction = detail::Transaction::begin_immediate(*connection);
  if (!transaction) return tl::unexpected(transaction.error().to_error());
  std::vector<InterruptedTransfer> found;
  {
    auto select = connection->prepare(
        "SELECT message_id, device_id\n"
        "FROM chat_messages\n"
        "WHERE file_type != 'text'\n"
        "  AND status IN ('pending', 'transferring', 'paused')");
    if (!select) return tl::unexpected(select.error().to_error());
    for (;;) {
      auto row = select->step();
      if (!row) return tl::unexpected(row.error().to_error());
      if (!*row) break;
      auto message_id = select->column_text(0);
      auto device_id = select->column_text(1);
      if (!message_id || !device_id) continue;  // a row without ids has no peer to tell
      found.push_back(InterruptedTransfer{std::move(*message_id), std::move(*device_id)});
    }
  }
  auto marked = detail::exec_prepared(*connection,
                                      "UPDATE chat_messages\n"
                                      "SET status = 'failed',\n"
                                      "    speed = 0,\n"
                                      "    error = 'Transfer interrupted because the app was closed.'\n"
                                      "WHERE file_type != 'text'\n"
                                      "  AND status IN ('pending', 'transferring', 'paused')");
  if (!marked) return tl::unexpected(marked.error().to_error());
  if (auto committed = transaction->commit(); !committed) return tl::unexpected(committed.error().to_error());
  return found;
}

Result<std::shared_ptr<Database>> open_database(const std::filesystem::path& path, const DatabaseOptions& options) {
  auto connection = detail::Connection::open(path);
  if (!connection) return tl::unexpected(stop("Failed to open database", connection.error()));
  auto db = std::make_shared<Database>(std::make_unique<detail::Connection>(std::move(*connection)));

  if (auto prepared = prepare_schema(*db, options); !prepared) return tl::unexpected(prepared.error());

  auto settings = load_settings(*db);
  if (!settings) return tl::unexpected(Error{"Failed to load settings: " + settings.error().text});
  bool changed = false;
  if (settings->device_id.empty()) {
    settings->device_id = new_uuid_v4();
    changed = true;
  }
  if (trim_unicode_whitespace(settings->device_name).empty() ||
      equals_ignore_ascii_case(settings->device_name, "localhost")) {
    settings->device_name = default_device_name();
    changed = true;
  }
  auto stored_id = get_setting_value(*db, "device_id");
  if (!stored_id) return tl::unexpected(Error{"Failed to load settings: " + stored_id.error().text});
  if (changed || !stored_id->has_value()) {
    if (auto saved = save_settings(*db, *settings); !saved) {
      return tl::unexpected(Error{"Failed to initialize default settings: " + saved.error().text});
    }
  }

  auto marked = mark_interrupted_transfers(*db);
  if (!marked) return tl::unexpected(Error{"Failed to mark interrupted transfers: " + marked.error().text});
  db->interrupted_at_open_ = std::move(*marked);
  return db;
}

}  // namespace skiff
