#include "transfer/receive/receive_session.h"

#include <algorithm>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/system_error.h"
#include "transfer/manifest.h"
#include "transfer/receive/announcements.h"
#include "transfer/receive/receive_files.h"
#include "util/async_runtime.h"
#include "util/task_strand.h"

namespace skiff {

namespace asio = boost::asio;

namespace {

using Clock = SpeedMeter::Clock;
using SessionMap = std::unordered_map<std::string, std::shared_ptr<ReceiveSession>>;

std::chrono::milliseconds idle_close(const ReceiveJanitor& janitor) {
  return std::chrono::milliseconds(janitor.idle_close_ms.load());
}

// Moves out of the map every session that only the map holds and that was last used at or
// before `cutoff` (their message ids go to `idle`); then, while `limit` or more remain, the least
// recently used unheld ones. The sessions are answered so that their files close after the
// table lock is released.
std::vector<std::shared_ptr<ReceiveSession>> evict_sessions(SessionMap& sessions, Clock::time_point cutoff,
                                                            std::size_t limit, std::vector<std::string>& idle) {
  std::vector<std::shared_ptr<ReceiveSession>> evicted;
  // use_count is exact enough here: new holders copy the pointer only under the table lock,
  // which the caller holds, so a count of 1 cannot grow meanwhile.
  for (auto it = sessions.begin(); it != sessions.end();) {
    if (it->second.use_count() == 1 && it->second->last_used() <= cutoff) {
      idle.push_back(it->first);
      evicted.push_back(std::move(it->second));
      it = sessions.erase(it);
    } else {
      ++it;
    }
  }
  while (sessions.size() >= limit) {
    auto oldest = sessions.end();
    for (auto it = sessions.begin(); it != sessions.end(); ++it) {
      if (it->second.use_count() != 1) continue;
      if (oldest == sessions.end() || it->second->last_used() < oldest->second->last_used()) oldest = it;
    }
    if (oldest == sessions.end()) break;  // all in use; they end with their requests
    evicted.push_back(std::move(oldest->second));
    sessions.erase(oldest);
  }
  return evicted;
}

// A session closed for idleness means that its sender has gone quiet: the message stops showing
// a speed. It stays "transferring", the one state in which the sender's resume or retry goes on
// from the side files without being refused.
asio::awaitable<void> show_stalled(TransferTaskContext context, std::vector<std::string> ids) {
  for (const std::string& id : ids) {
    std::optional<ChatMessage> changed;
    std::uint64_t change = 0;
    {
      auto access = co_await context.device_messages->write();
      for (auto& [device, list] : *access) {
        for (ChatMessage& message : list) {
          if (message.message_id != id || message.direction != kDirectionReceive) continue;
          if (message.status == kStatusTransferring && message.speed.has_value()) {
            message.speed.reset();
            changed = message;
            change = next_change_number();
          }
        }
      }
    }
    if (changed) co_await persist_and_emit(context, std::move(*changed), change);
  }
}

asio::awaitable<void> sweep_loop(TransferTaskContext context) {
  std::shared_ptr<ReceiveJanitor> janitor = context.receive_janitor;
  asio::steady_timer timer(context.runtime.executor);
  for (;;) {
    timer.expires_after(std::chrono::milliseconds(janitor->sweep_interval_ms.load()));
    co_await timer.async_wait(asio::use_awaitable);
    if (co_await sweep_receive_state(context)) continue;
    janitor->sweeping.store(false);
    // A session made after the pass but before the flag dropped started no sweeper of its own.
    if (!co_await sweep_receive_state(context)) co_return;
    if (janitor->sweeping.exchange(true)) co_return;
  }
}

void ensure_sweeper(const TransferTaskContext& context) {
  if (context.receive_janitor->sweeping.exchange(true)) return;
  spawn_task(context.runtime.executor, sweep_loop(context), ReportEscapedException{"receive session upkeep"});
}

}  // namespace

ReceiveSession::ReceiveSession(std::shared_ptr<PartFile> part, std::shared_ptr<ChunkBitmap> bitmap,
                               std::set<std::uint64_t> held, std::uint64_t held_bytes)
    : part_file(std::move(part)),
      bitmap_file(std::move(bitmap)),
      received_chunks(std::move(held)),
      received_bytes(held_bytes),
      last_used_(Clock::now().time_since_epoch().count()) {}

void ReceiveSession::touch() {
  last_used_.store(Clock::now().time_since_epoch().count());
}

Clock::time_point ReceiveSession::last_used() const {
  return Clock::time_point(Clock::duration(last_used_.load()));
}

SessionLease& SessionLease::operator=(SessionLease&& other) noexcept {
  if (this != &other) {
    if (session_) session_->touch();
    session_ = std::move(other.session_);
  }
  return *this;
}

SessionLease::~SessionLease() {
  if (session_) session_->touch();
}

Status make_receive_folder(const std::filesystem::path& receive_dir) {
  std::error_code ec;
  std::filesystem::create_directories(receive_dir, ec);
  if (ec) return fail(platform::system_error_text(ec));
  return {};
}

ReceivePaths receive_paths(const std::filesystem::path& receive_dir, const TransferManifest& manifest) {
  return {part_file_path(receive_dir, manifest), chunk_bitmap_path(receive_dir, manifest),
          chunk_list_path(receive_dir, manifest)};
}

asio::awaitable<std::shared_ptr<AsyncMutex>> receive_lock_for(SharedTable<std::shared_ptr<AsyncMutex>> locks,
                                                              std::string id) {
  {
    auto access = co_await locks->read();
    auto found = access->find(id);
    if (found != access->end()) co_return found->second;
  }
  auto access = co_await locks->write();
  auto [entry, inserted] = access->try_emplace(id, nullptr);
  if (inserted) entry->second = std::make_shared<AsyncMutex>();
  co_return entry->second;
}

namespace {

asio::awaitable<std::shared_ptr<ReceiveSession>> open_session(SharedTable<std::shared_ptr<ReceiveSession>> sessions,
                                                              std::string message_id) {
  auto access = co_await sessions->read();
  auto entry = access->find(message_id);
  co_return entry != access->end() ? entry->second : nullptr;
}

}  // namespace

asio::awaitable<Result<SessionLease>> find_or_create_session(TransferTaskContext context, std::string message_id,
                                                             TransferManifest manifest, ReceivePaths paths,
                                                             std::filesystem::path receive_dir) {
  std::shared_ptr<BlockingPool> pool = context.runtime.blocking;
  std::shared_ptr<ReceiveSession> found = co_await open_session(context.receive_sessions, message_id);
  if (!found) {
    // The table's write lock spans the whole creation: a cancel or removal erases the session
    // under the same lock, so it can never run between this opening the side files and
    // inserting the session, which would leave a session on files the cancel just deleted.
    std::vector<std::shared_ptr<ReceiveSession>> evicted;
    std::vector<std::string> idle;
    auto access = co_await context.receive_sessions->write();
    auto entry = access->find(message_id);
    if (entry != access->end()) {
      found = entry->second;
    } else {
      // The folder, the side files and the two open files in one blocking step.
      using Opened = std::shared_ptr<ReceiveSession>;
      auto open = [receive_dir, paths, manifest]() -> Result<Opened> {
        if (Status made = make_receive_folder(receive_dir); !made) return tl::unexpected(made.error());
        auto held = held_chunks_on_disk(paths.part.parent_path(), manifest);
        if (!held) return tl::unexpected(held.error());
        std::set<std::uint64_t> held_set(held->begin(), held->end());
        const std::uint64_t held_bytes = count_received_bytes(held_set, manifest);
        auto part = open_part_file(paths.part, manifest.file_size);
        if (!part) return tl::unexpected(part.error());
        // A file of one chunk keeps no bitmap: the chunk that would be marked in it completes the
        // file at once, and a sender told of no held chunk sends that one chunk again, as it does
        // for a file whose every chunk is held but which is not published.
        std::shared_ptr<ChunkBitmap> bitmap;
        if (manifest.total_chunks > 1) {
          auto opened = open_chunk_bitmap(paths.bitmap, manifest.total_chunks);
          if (!opened) return tl::unexpected(opened.error());
          bitmap = std::move(*opened);
        }
        return std::make_shared<ReceiveSession>(std::move(*part), std::move(bitmap), std::move(held_set), held_bytes);
      };
      auto created = co_await pool->run(std::move(open));
      if (!created) co_return fail(created.error());
      const auto cutoff = Clock::now() - idle_close(*context.receive_janitor);
      evicted = evict_sessions(*access, cutoff, context.receive_janitor->max_open_sessions.load(), idle);
      access->emplace(message_id, *created);
      access.unlock();
      evicted.clear();
      co_await show_stalled(context, std::move(idle));
      ensure_sweeper(context);
      co_return SessionLease(std::move(*created));
    }
  }
  // An open session still needs its folder: the partial file's name lives there.
  auto make_folder = [receive_dir] { return make_receive_folder(receive_dir); };
  Status made = co_await pool->run(std::move(make_folder));
  if (!made) co_return fail(made.error().text);
  co_return SessionLease(std::move(found));
}

asio::awaitable<bool> sweep_receive_state(TransferTaskContext context) {
  const auto now = Clock::now();
  const auto cutoff = now - idle_close(*context.receive_janitor);
  bool left = false;
  std::vector<std::shared_ptr<ReceiveSession>> evicted;
  std::vector<std::string> idle;
  {
    auto access = co_await context.receive_sessions->write();
    evicted = evict_sessions(*access, cutoff, std::numeric_limits<std::size_t>::max(), idle);
    left = left || !access->empty();
  }
  evicted.clear();
  co_await show_stalled(context, std::move(idle));
  {
    // A lock only the table holds has no holder and no waiter: the next request makes a new one.
    auto access = co_await context.receive_locks->write();
    for (auto it = access->begin(); it != access->end();) {
      it = it->second.use_count() == 1 ? access->erase(it) : std::next(it);
    }
    left = left || !access->empty();
  }
  {
    // A stamp older than the throttle period acts as no stamp.
    auto access = co_await context.progress_emitted_at->write();
    for (auto it = access->begin(); it != access->end();) {
      it = it->second <= cutoff ? access->erase(it) : std::next(it);
    }
    left = left || !access->empty();
  }
  co_return left;
}

}  // namespace skiff
