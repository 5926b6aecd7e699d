#pragma once

// The one SQLite connection of the program and the start-up routine that brings the database
// file into a consistent state before anything else uses it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"

namespace skiff {

namespace detail {
class Connection;
class LockedConnection;
}  // namespace detail

inline constexpr const char* kDatabaseFileName = "skiffdrop.db";
inline constexpr const char* kInterruptedTransferError = "Transfer interrupted because the app was closed.";

// The failure of a storage operation: SQLite's primary result code and error message of the
// connection at the failure, each optional. Its text form reaches users inside command errors.
struct StorageError {
  std::optional<int> code;
  std::optional<std::string> message;

  std::string text() const;
  Error to_error() const { return Error{text(), ErrorKind::kStorage}; }
};

// A file transfer that an earlier run left unfinished and that opening the file marked failed:
// its message and the device at the other end.
struct InterruptedTransfer {
  std::string message_id;
  std::string device_id;

  bool operator==(const InterruptedTransfer&) const = default;
};

struct DatabaseOptions;

// The program's one connection behind one lock. Every storage operation takes the lock for its
// whole duration and calls no other lock-taking operation meanwhile, so operations are strictly
// serialised. Shared by reference counting; closed once, by the exit path.
class Database {
 public:
  explicit Database(std::unique_ptr<detail::Connection> connection);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Waits for the operation that holds the lock, then closes the file: SQLite checkpoints the
  // write-ahead log into it and removes the "-wal" and "-shm" files. Every later operation runs
  // on an empty in-memory database and fails there ("no such table"), so nothing reaches the
  // file after this; a task still running at the exit cannot reopen or damage it.
  void close();

  // Grows with every row of chat_messages written or deleted (by anyone on the connection), so
  // that an answer built from those rows can tell whether it still holds.
  std::uint64_t message_changes() const { return message_changes_.load(); }
  // A change of the table that names no row (it was emptied): what was built from it is void.
  void note_message_change();
  // A change of the row with that rowid (written, replaced or deleted).
  void note_message_row_change(std::int64_t rowid);
  // The rowids of the rows changed after the count `since` (each once, in no particular order)
  // and the count they reach, or none when that is not known: more changes than are kept, or
  // a change that named no row.
  struct RowChanges {
    std::vector<std::int64_t> rowids;
    std::uint64_t upto = 0;
  };
  std::optional<RowChanges> message_rows_changed_since(std::uint64_t since) const;

  // Grows with every row of devices written or deleted, by anyone on the connection.
  std::uint64_t device_changes() const { return device_changes_.load(); }

  // The file transfers that opening the file marked failed (open_database), so that their
  // peers can be told.
  const std::vector<InterruptedTransfer>& interrupted_at_open() const { return interrupted_at_open_; }

 private:
  friend class detail::LockedConnection;
  friend Result<std::shared_ptr<Database>> open_database(const std::filesystem::path& path,
                                                         const DatabaseOptions& options);
  std::mutex mutex_;
  std::unique_ptr<detail::Connection> connection_;
  std::atomic<std::uint64_t> message_changes_{0};
  std::atomic<std::uint64_t> device_changes_{0};
  // The latest changes as (count, rowid), oldest first; counts up to `journal_known_from_` are
  // not told apart.
  mutable std::mutex journal_mutex_;
  std::deque<std::pair<std::uint64_t, std::int64_t>> journal_;
  std::uint64_t journal_known_from_ = 0;
  std::vector<InterruptedTransfer> interrupted_at_open_;
};

// How the one connection is set up. The file is kept in write-ahead-log mode with
// synchronous=NORMAL: a commit is an append to the log without a flush, so a row committed just
// before a power failure can be lost, but the file is never corrupted and readers never block the
// writer. A statement that meets another process's lock waits up to `busy_timeout` for it.
struct DatabaseOptions {
  std::chrono::milliseconds busy_timeout{5000};
};

// Opens or creates the file, creates and migrates the schema, merges duplicate devices, records
// schema version 2, makes sure the settings hold a device id and a usable name, and marks file
// transfers left unfinished by an earlier run as failed. A failure means start-up must stop: the
// text is the step's message, ": " and the storage failure ("Failed to open database: ...",
// "Failed to initialize default settings: ...", "Failed to mark interrupted transfers: ...").
Result<std::shared_ptr<Database>> open_database(const std::filesystem::path& path,
                                                const DatabaseOptions& options = {});

// Every stored file transfer that is pending, transferring or paused becomes failed with speed 0
// and kInterruptedTransferError; texts are left alone for the queued-text delivery. Answers the
// transfers it marked.
Result<std::vector<InterruptedTransfer>> mark_interrupted_transfers(Database& db);

}  // namespace skiff
