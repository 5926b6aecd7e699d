#include "db/detail/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <unordered_map>
#include <utility>

#include "util/text.h"

namespace skiff::detail {

namespace {

StorageError error_of(sqlite3* db, int rc) {
  StorageError error;
  error.code = rc & 0xff;
  if (db != nullptr) {
    error.message = sqlite3_errmsg(db);
  } else {
    error.message = sqlite3_errstr(rc);
  }
  return error;
}

}  // namespace

StorageError text_column_error() {
  return StorageError{std::nullopt, std::string("cannot read a text column")};
}

// ---- Connection ----

namespace {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

}  // namespace

// Compiled statements by their text; a slot is empty while its statement is in use. Slots are
// never erased before the connection closes, and the map's nodes keep their places, so a
// statement's pointer to its slot stays valid for as long as the connection lives.
struct Connection::StatementCache {
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> slots;
};

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_unique<StatementCache>()) {}

void Connection::close() {
  if (cache_) {
    for (auto& [text, stmt] : cache_->slots) sqlite3_finalize(std::exchange(stmt, nullptr));
    cache_->slots.clear();
  }
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

SqlResult<Connection> Connection::open(const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (!is_valid_utf8(native) || native.find('\0') != std::string::npos) {
    return sql_fail(StorageError{std::nullopt, std::string("failed to process a path")});
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(native.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    StorageError error = error_of(db, rc);
    sqlite3_close(db);
    return sql_fail(std::move(error));
  }
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() {
  // Statements in use are finalised by their owners first; close_v2 would still wait for a
  // straggler.
  close();
}

void Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, std::numeric_limits<int>::max());
  sqlite3_busy_timeout(db_, static_cast<int>(ms));
}

SqlStatus Connection::exec(const char* sql) {
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return sql_fail(error_of(db_, rc));
  return {};
}

SqlResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt** slot = nullptr;
  if (cache_) {
    auto found = cache_->slots.find(sql);
    if (found != cache_->slots.end()) {
      if (found->second != nullptr) return Statement(std::exchange(found->second, nullptr), db_, &found->second);
      // In use, or not compiled yet: whichever statement of this text comes back first stays.
      slot = &found->second;
    } else if (cache_->slots.size() < kCachedStatements) {
      slot = &cache_->slots.emplace(std::string(sql), nullptr).first->second;
    }
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return sql_fail(error_of(db_, rc));
  }
  if (stmt == nullptr) {
    // Only white space or comments: nothing to run. Callers always pass one statement.
    return sql_fail(StorageError{SQLITE_MISUSE, std::string("empty statement")});
  }
  return Statement(stmt, db_, slot);
}

StorageError Connection::last_error() const {
  return error_of(db_, sqlite3_errcode(db_));
}

bool Connection::in_transaction() const {
  return sqlite3_get_autocommit(db_) == 0;
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      db_(std::exchange(other.db_, nullptr)),
      slot_(std::exchange(other.slot_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
    slot_ = std::exchange(other.slot_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  release();
}

void Statement::release() {
  if (stmt_ == nullptr) return;
  if (slot_ != nullptr && *slot_ == nullptr) {
    // Reset, a cached statement holds no read snapshot and no lock.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *slot_ = std::exchange(stmt_, nullptr);
  } else {
    sqlite3_finalize(std::exchange(stmt_, nullptr));
  }
  slot_ = nullptr;
}

StorageError Statement::error() const {
  return error_of(db_, sqlite3_errcode(db_));
}

SqlStatus Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT: SQLite copies the bytes, so the caller's buffer may go away before step.
  int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return sql_fail(error_of(db_, rc));
  return {};
}

SqlStatus Statement::bind_int64(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return sql_fail(error_of(db_, rc));
  return {};
}

SqlStatus Statement::bind_double(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) return sql_fail(error_of(db_, rc));
  return {};
}

SqlResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return sql_fail(error_of(db_, rc));
}

SqlStatus Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return sql_fail(row.error());
    if (!*row) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

SqlResult<std::string> Statement::column_text(int index) const {
  if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) return sql_fail(text_column_error());
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  if (bytes == nullptr) return sql_fail(text_column_error());
  std::string_view text(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
  if (auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
  return utf8_lossy(text);
}

bool Statement::column_is_null(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

std::int64_t Statement::column_int64(int index) const {
  return sqlite3_column_int64(stmt_, index);
}

double Statement::column_double(int index) const {
  return sqlite3_column_double(stmt_, index);
}

// ---- Transaction ----

SqlResult<Transaction> Transaction::begin_immediate(Connection& connection) {
  if (auto begun = exec_prepared(connection, "BEGIN IMMEDIATE"); !begun) return sql_fail(begun.error());
  return Transaction(connection);
}

Transaction::Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() {
  rollback();
}

SqlStatus Transaction::commit() {
  if (connection_ == nullptr) return {};
  auto committed = exec_prepared(*connection_, "COMMIT");
  if (!committed) {
    // A COMMIT that fails (busy, I/O) can leave the transaction open; every later statement on
    // the one connection would then join it and be lost. Roll back so the failure stays local.
    rollback();
    return committed;
  }
  connection_ = nullptr;
  return {};
}

void Transaction::rollback() {
  if (connection_ == nullptr) return;
  // A failed ROLLBACK is not reported: the caller reports the failure that made it necessary.
  if (connection_->in_transaction()) (void)exec_prepared(*connection_, "ROLLBACK");
  connection_ = nullptr;
}

SqlStatus exec_prepared(Connection& connection, std::string_view sql) {
  auto statement = connection.prepare(sql);
  if (!statement) return sql_fail(statement.error());
  return statement->run();
}

}  // namespace skiff::detail
