#pragma once

// The open state of one incoming file, shared by every chunk request of its message, and the
// upkeep that keeps the number of open sessions bounded: a session that nobody uses and that has
// been idle for a while is dropped (its files close), and so is the least recently used idle one
// when too many are open. Dropping loses nothing: the side files hold what was received, and the
// next chunk of the message opens a new session from them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "models/peer_messages.h"
#include "transfer/receive/folder_flush.h"
#include "transfer/receive/receive_files.h"
#include "transfer/receive/running_checksum.h"
#include "transfer/speed_meter.h"
#include "transfer/transfer_manager.h"
#include "util/result.h"

namespace skiff {

inline constexpr std::chrono::milliseconds kReceiveSessionIdleClose{60'000};
inline constexpr std::chrono::milliseconds kReceiveSessionSweepInterval{10'000};
// Sessions with open files beyond the ones in use; each holds at most two descriptors.
inline constexpr std::size_t kMaxOpenReceiveSessions = 256;

struct ReceiveSession {
  ReceiveSession(std::shared_ptr<PartFile> part, std::shared_ptr<ChunkBitmap> bitmap, std::set<std::uint64_t> held,
                 std::uint64_t held_bytes);

  std::shared_ptr<PartFile> part_file;
  // None for a file of one chunk: its held chunk lives in `received_chunks` alone.
  std::shared_ptr<ChunkBitmap> bitmap_file;

  // Never held across an await.
  std::mutex chunks_mutex;
  std::set<std::uint64_t> received_chunks;
  // The body bytes of every request of the message, counted as they come off the connections.
  ByteFlow flow;
  // A show of the bytes arriving is under way beside the reads.
  std::atomic<bool> showing_flow{false};

  std::atomic<std::uint64_t> received_bytes;
  RunningChecksum running_checksum;

  void touch();
  SpeedMeter::Clock::time_point last_used() const;

 private:
  std::atomic<SpeedMeter::Clock::rep> last_used_;
};

// Shared by every task of one manager.
struct ReceiveJanitor {
  std::atomic<std::int64_t> idle_close_ms{kReceiveSessionIdleClose.count()};
  std::atomic<std::int64_t> sweep_interval_ms{kReceiveSessionSweepInterval.count()};
  std::atomic<std::size_t> max_open_sessions{kMaxOpenReceiveSessions};
  std::atomic<bool> sweeping{false};
  // How the receive folder is flushed after a file is published into it. Tests replace it before
  // the server takes requests, to see the rollback of a failed flush.
  std::function<Status(const std::filesystem::path&)> sync_folder = &sync_directory;
  // Completions that publish close together share one flush of their folder.
  FolderFlushGroup folder_flushes;
};

// The three side files of one incoming file.
struct ReceivePaths {
  std::filesystem::path part;
  std::filesystem::path bitmap;
  std::filesystem::path list;
};
ReceivePaths receive_paths(const std::filesystem::path& receive_dir, const TransferManifest& manifest);

// A request's hold on a session: while it lives the session is in use and never dropped; its
// end stamps the session as used now.
class SessionLease {
 public:
  SessionLease() = default;
  explicit SessionLease(std::shared_ptr<ReceiveSession> session) : session_(std::move(session)) {}
  SessionLease(SessionLease&&) noexcept = default;
  SessionLease& operator=(SessionLease&& other) noexcept;
  SessionLease(const SessionLease&) = delete;
  SessionLease& operator=(const SessionLease&) = delete;
  ~SessionLease();

  ReceiveSession* operator->() const { return session_.get(); }
  ReceiveSession& operator*() const { return *session_; }
  const std::shared_ptr<ReceiveSession>& shared() const { return session_; }

 private:
  std::shared_ptr<ReceiveSession> session_;
};

// Creates the receive folder with any missing parents.
Status make_receive_folder(const std::filesystem::path& receive_dir);

// The message's receive lock (in `receive_locks`), made when it has none.
boost::asio::awaitable<std::shared_ptr<AsyncMutex>> receive_lock_for(SharedTable<std::shared_ptr<AsyncMutex>> locks,
                                                                     std::string id);

// Creates the receive folder, then finds the message's session or creates it from the side
// files: converts an old chunk list, reads the bitmap, opens the partial file and the bitmap.
// The table's write lock is held across the creation, so two first chunks of one file make one
// session and a cancel's erase never slips between opening the side files and inserting it.
boost::asio::awaitable<Result<SessionLease>> find_or_create_session(TransferTaskContext context, std::string message_id,
                                                                    TransferManifest manifest, ReceivePaths paths,
                                                                    std::filesystem::path receive_dir);

// One upkeep pass: drops idle sessions nobody holds, receive locks nobody holds, and progress
// stamps old enough to make no difference. Answers whether anything is left to look after.
boost::asio::awaitable<bool> sweep_receive_state(TransferTaskContext context);

}  // namespace skiff
