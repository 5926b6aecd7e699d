#pragma once

#include <functional>

// The receiving side of "/probe" and "/transfer-announce": announced files become pending
// incoming messages, and a probe answers which chunks of a file the side files already hold, so
// that an interrupted transfer resumes where it stopped. Also the async forms of the side-file
// readers that the chunk receiver shares, and two small questions on a transfer's state.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "models/peer_messages.h"
#include "transfer/wire/http_framing.h"
#include "transfer/message_table.h"
#include "transfer/transfer_manager.h"
#include "transfer/server/transfer_routes.h"
#include "util/blocking_pool.h"
#include "util/result.h"

namespace skiff {

inline constexpr std::size_t kMaxAnnouncedFiles = 256;
inline constexpr const char* kTooManyAnnouncedFiles = "Too many announced files";
// Announced files that nothing has happened to yet cost a row and memory each, and anyone can
// announce made-up ones: one sender may keep this many waiting. A real sender announces only
// the files its few running jobs are about to send.
inline constexpr std::size_t kMaxPendingAnnouncedFiles = 1024;
inline constexpr const char* kTooManyPendingAnnouncedFiles = "Too many pending announced files";
// The sender id is the peer's own word, so the same bound holds per source address (one host
// naming ever new ids), and all senders together keep at most this many waiting.
inline constexpr std::size_t kMaxPendingAnnouncedFilesPerAddress = kMaxPendingAnnouncedFiles;
inline constexpr std::size_t kMaxPendingAnnouncedFilesInAll = 16 * kMaxPendingAnnouncedFiles;

// The source address of each announced file that may still be untouched (see the bounds above).
// It lives beside `device_messages` and is read and changed only under that table's write lock;
// an entry whose file has moved on is dropped when its address, or the whole, reaches its bound.
struct AnnouncementSources {
  std::unordered_map<std::string, std::string> address_of;                      // message id -> address
  std::unordered_map<std::string, std::unordered_set<std::string>> by_address;  // address -> message ids
};

// Whether the device's in-memory list holds the message with status exactly "paused".
boost::asio::awaitable<bool> is_transfer_paused(SharedDeviceMessages device_messages, std::string device_id,
                                                std::string message_id);

// The blocking side-file readers of receive_files.h, run on the pool.
boost::asio::awaitable<Status> migrate_chunk_list(std::shared_ptr<BlockingPool> pool, std::filesystem::path bitmap_path,
                                                  std::filesystem::path list_path, std::uint64_t total_chunks);
boost::asio::awaitable<Result<std::vector<std::uint64_t>>> read_chunk_bitmap(std::shared_ptr<BlockingPool> pool,
                                                                             std::filesystem::path bitmap_path,
                                                                             std::uint64_t total_chunks);

// Checks the sender id, remembers the sender and registers each announced file, in order, as a
// pending incoming message. Stops at the first file that fails its checks, whose id names a
// message that is not an incoming one of this sender, or that would be one pending file more
// than the sender may keep waiting; the files before it stay registered. `also`, when given, is
// blocking work of the caller's that runs in the blocking step that saves the sender: after the
// sender id and file count checks pass, whatever the files' registration does. `first_known`,
// when given, is the stored state (or none) of the only file as the caller has just read it: its
// pending record is then saved in the step that saves the sender.
boost::asio::awaitable<Status> register_announcement(
    TransferAnnouncement announcement, RequestHeaders headers, std::string peer_ip, TransferTaskContext context,
    std::function<void()> also = {}, std::optional<std::optional<ChatMessage>> first_known = std::nullopt);

// POST "/transfer-announce": "ok" or the failure.
boost::asio::awaitable<RouteResult> handle_transfer_announce(RouteInput& input);
// POST "/probe": the ProbeResponse JSON or the failure.
boost::asio::awaitable<RouteResult> handle_probe(RouteInput& input);

}  // namespace skiff
