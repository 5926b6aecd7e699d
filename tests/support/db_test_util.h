#pragma once

// Helpers for storage tests on real database files: a second connection to the same file for
// arranging rows and for holding locks, and message builders.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>

#include "db/database.h"
#include "db/detail/sqlite.h"
#include "models/records.h"
#include "support/temp_dir.h"

namespace skiff::test {

// A separate connection to the database file, as another process would hold it.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path) : connection_(open(path)) {}

  void exec(const std::string& sql) {
    auto done = connection_.exec(sql.c_str());
    ASSERT_TRUE(done) << sql << ": " << done.error().text();
  }
  // The first column of the first row as text, or none for no row or NULL.
  std::optional<std::string> text(const std::string& sql) {
    auto statement = connection_.prepare(sql);
    EXPECT_TRUE(statement) << sql;
    if (!statement) return std::nullopt;
    auto row = statement->step();
    EXPECT_TRUE(row) << sql << ": " << row.error().text();
    if (!row || !*row) return std::nullopt;
    auto value = statement->column_text(0);
    if (!value) return std::nullopt;
    return *value;
  }
  std::int64_t integer(const std::string& sql) {
    auto statement = connection_.prepare(sql);
    EXPECT_TRUE(statement) << sql;
    if (!statement) return -1;
    auto row = statement->step();
    EXPECT_TRUE(row && *row) << sql;
    return statement->column_int64(0);
  }
  detail::Connection& connection() { return connection_; }

 private:
  static detail::Connection open(const std::filesystem::path& path) {
    auto connection = detail::Connection::open(path);
    if (!connection) throw std::runtime_error(connection.error().text());
    return std::move(*connection);
  }
  detail::Connection connection_;
};

// The busy time-out of the databases that tests open: a statement that meets another
// connection's lock fails after this wait.
inline const DatabaseOptions kTestDatabaseOptions{std::chrono::milliseconds(20)};

// Another connection inside a write transaction: our writes wait out the busy time-out and fail
// with SQLite's busy error; reads still see the last committed state (write-ahead log).
class WriterLock {
 public:
  explicit WriterLock(const std::filesystem::path& path) : raw_(path) { raw_.exec("BEGIN EXCLUSIVE"); }
  ~WriterLock() { (void)raw_.connection().exec("ROLLBACK"); }

 private:
  RawDb raw_;
};

// Another program renamed a table away: every statement on it fails ("no such table"). The
// table comes back when this ends.
class MovedTable {
 public:
  MovedTable(const std::filesystem::path& path, std::string table) : raw_(path), table_(std::move(table)) {
    raw_.exec("ALTER TABLE " + table_ + " RENAME TO moved_away_" + table_);
  }
  ~MovedTable() { raw_.exec("ALTER TABLE moved_away_" + table_ + " RENAME TO " + table_); }

 private:
  RawDb raw_;
  std::string table_;
};

// The file system refuses to grow files (as a full disk would): the process's file-size limit
// is set to 1 KiB after the write-ahead log of `path` was emptied, so the next commit cannot
// append to the log. Writes inside a transaction stay in memory until its COMMIT, so it is the
// COMMIT that fails.
class FullDisk {
 public:
  explicit FullDisk(const std::filesystem::path& path) {
    RawDb(path).exec("PRAGMA wal_checkpoint(TRUNCATE)");
    previous_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limit = previous_;
    limit.rlim_cur = 1024;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FullDisk() { release(); }
  void release() {
    if (released_) return;
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_signal_);
    released_ = true;
  }

 private:
  rlimit previous_{};
  void (*previous_signal_)(int) = SIG_DFL;
  bool released_ = false;
};

// prefix followed by the number in decimal.
inline std::string numbered(std::string_view prefix, long long n) {
  std::string text(prefix);
  text += std::to_string(n);
  return text;
}

inline std::shared_ptr<Database> open_or_die(const std::filesystem::path& path) {
  auto db = open_database(path, kTestDatabaseOptions);
  if (!db) throw std::runtime_error(db.error().text);
  return *db;
}

inline ChatMessage make_message(std::string id, std::string device, std::int64_t timestamp,
                                std::string file_name = "file.bin") {
  ChatMessage m;
  m.message_id = std::move(id);
  m.device_id = std::move(device);
  m.file_id = "file-" + m.message_id;
  m.file_name = std::move(file_name);
  m.file_size = 1000;
  m.file_type = "document";
  m.direction = kDirectionSend;
  m.status = kStatusCompleted;
  m.timestamp = timestamp;
  return m;
}

// A database file in its own sandbox folder, opened by open_database.
class DbTest : public TempDirTest {
 protected:
  void SetUp() override { db_ = open_or_die(path_); }
  std::filesystem::path path_ = temp_ / kDatabaseFileName;
  std::shared_ptr<Database> db_;
};

}  // namespace skiff::test
