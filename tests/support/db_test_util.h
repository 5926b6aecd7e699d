#pragma once

// Helpers for storage tests on real database files: a second connection to the same file for
// arranging rows and for holding locks, and message builders.

#include <gtest/gtest.h>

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

// Another connection holding the file's exclusive lock: every read and write of ours then fails
// at once with SQLite's busy error (no busy time-out is installed).
class ExclusiveLock {
 public:
  explicit ExclusiveLock(const std::filesystem::path& path) : raw_(path) { raw_.exec("BEGIN EXCLUSIVE"); }
  ~ExclusiveLock() { (void)raw_.connection().exec("ROLLBACK"); }

 private:
  RawDb raw_;
};

// Another connection inside a read transaction: writers can still write, but no COMMIT can
// complete until it ends.
class ReadLock {
 public:
  explicit ReadLock(const std::filesystem::path& path) : raw_(path) {
    raw_.exec("BEGIN");
    raw_.exec("SELECT count(*) FROM sqlite_master");
  }
  ~ReadLock() { release(); }
  void release() {
    if (!released_) (void)raw_.connection().exec("COMMIT");
    released_ = true;
  }

 private:
  RawDb raw_;
  bool released_ = false;
};

// prefix followed by the number in decimal.
inline std::string numbered(std::string_view prefix, long long n) {
  std::string text(prefix);
  text += std::to_string(n);
  return text;
}

inline std::shared_ptr<Database> open_or_die(const std::filesystem::path& path) {
  auto db = open_database(path);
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
