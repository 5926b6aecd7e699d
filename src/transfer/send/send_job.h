#pragma once

// The body of one outgoing file transfer: plan the chunks, hash the file, ask the peer what it
// holds, announce the file when the probe did not, upload the missing chunks several at a time,
// keep status and progress current on both sides, honour pause and cancel at every step, and
// check at the end that the peer holds the verified file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "transfer/transfer_manager.h"
#include "util/blocking_pool.h"
#include "util/result.h"

namespace skiff {

inline constexpr const char* kInvalidFilePath = "Invalid file path";
inline constexpr const char* kRemoteVerificationFailed = "Remote file did not pass final verification";
inline constexpr std::chrono::milliseconds kStatusPushInterval{650};
inline constexpr std::chrono::milliseconds kPauseCheckInterval{250};
inline constexpr std::chrono::milliseconds kPendingControlWait{500};

// SHA-256 of the file in lower-case hex, hashed on the blocking pool.
boost::asio::awaitable<Result<std::string>> compute_file_checksum(std::shared_ptr<BlockingPool> pool,
                                                                  std::filesystem::path path);

// The last component of a path the way the job names the file; none for an empty path, a root
// or a path that ends in "..".
std::optional<std::string> send_file_name(const std::string& path);

// Succeeds once the peer holds the whole verified file. Fails with exactly "Transfer canceled" of
// kind canceled when the job was canceled (its flag, or the peer's 410), otherwise with the
// failure's text.
boost::asio::awaitable<Status> send_file(TransferTaskContext context, OutgoingJob job,
                                         std::shared_ptr<JobControl> control);

}  // namespace skiff
