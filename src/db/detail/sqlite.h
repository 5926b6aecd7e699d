#pragma once

// A thin RAII layer over SQLite's C API: one connection, prepared statements that go back to the
// connection's cache when they go out of scope (reset, their parameters cleared), and a
// transaction guard that never leaves a transaction open. Every outside value reaches SQL
// through a bind, never through the statement text, so the texts a program prepares are few and
// each is compiled once per connection.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "db/database.h"

struct sqlite3;
struct sqlite3_stmt;

namespace skiff::detail {

template <class T>
using SqlResult = tl::expected<T, StorageError>;
using SqlStatus = tl::expected<void, StorageError>;

inline tl::unexpected<StorageError> sql_fail(StorageError error) {
  return tl::unexpected<StorageError>(std::move(error));
}

// The read failure of a NULL in a column that is read as text.
StorageError text_column_error();

class Statement;

class Connection {
 public:
  // Read-write, created when absent; nothing else is set on the connection.
  static SqlResult<Connection> open(const std::filesystem::path& path);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // How long a statement waits for another connection's lock before it fails as busy.
  void set_busy_timeout(std::chrono::milliseconds timeout);

  // Runs a batch of statements without parameters.
  SqlStatus exec(const char* sql);
  // One statement: the cached compiled form of the same text when it is not in use, else a new
  // one, kept for the next caller when the cache has room.
  SqlResult<Statement> prepare(std::string_view sql);
  // How many compiled statements the cache keeps at most.
  static constexpr std::size_t kCachedStatements = 64;

  // SQLite's primary result code and message of the connection right now.
  StorageError last_error() const;
  // True while an explicit transaction is open on the connection.
  bool in_transaction() const;

  sqlite3* handle() const { return db_; }

  struct StatementCache;

 private:
  explicit Connection(sqlite3* db);
  // Finalises the cached statements and closes the connection.
  void close();
  sqlite3* db_ = nullptr;
  // Behind a pointer so that it keeps its place when the connection moves: statements out of
  // it point at their slots.
  std::unique_ptr<StatementCache> cache_;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters count from 1.
  SqlStatus bind_text(int index, std::string_view value);
  SqlStatus bind_int64(int index, std::int64_t value);
  SqlStatus bind_double(int index, double value);

  // True with a result row, false at the end of the result.
  SqlResult<bool> step();
  // Steps until the statement completes, ignoring any rows.
  SqlStatus run();
  // Back to its start with no parameters bound, ready to run again.
  void reset();

  // Columns count from 0. A text is taken up to its first NUL and decoded as UTF-8 with
  // invalid sequences replaced; NULL is the failure text_column_error().
  SqlResult<std::string> column_text(int index) const;
  bool column_is_null(int index) const;
  // SQLite's integer and real conversions: NULL gives 0.
  std::int64_t column_int64(int index) const;
  double column_double(int index) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db, sqlite3_stmt** slot) : stmt_(stmt), db_(db), slot_(slot) {}
  StorageError error() const;
  // Back into its cache slot when the slot is free, else finalised.
  void release();
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  sqlite3_stmt** slot_ = nullptr;  // its place in the connection's cache, or none
};

// An explicit transaction. commit() rolls back when COMMIT fails, and a guard that is left
// without a commit rolls back, so the connection is always back in autocommit mode afterwards.
class Transaction {
 public:
  static SqlResult<Transaction> begin_immediate(Connection& connection);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  SqlStatus commit();
  void rollback();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_ = nullptr;  // null once finished
};

// Holds the Database lock for as long as it lives and gives access to the connection.
class LockedConnection {
 public:
  explicit LockedConnection(Database& db) : lock_(db.mutex_), connection_(*db.connection_) {}
  Connection& operator*() const { return connection_; }
  Connection* operator->() const { return &connection_; }

 private:
  std::unique_lock<std::mutex> lock_;
  Connection& connection_;
};

// Prepares and runs one statement that takes no parameters.
SqlStatus exec_prepared(Connection& connection, std::string_view sql);

}  // namespace skiff::detail
