#pragma once

// Deleting what an incoming file left in the receive folder when its transfer is canceled.

#include <chrono>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "transfer/transfer_manager.h"

namespace skiff {

inline constexpr int kDiscardAttempts = 6;
inline constexpr std::chrono::milliseconds kDiscardRetryPause{120};  // times the attempt's number

// Finds the received message with this id (memory first, then the database) and removes its
// partial file, chunk list and chunk bitmap, retrying while one of them stays. Reports nothing;
// a failed database read is one line on standard error and deletes nothing.
boost::asio::awaitable<void> discard_partial_download(TransferTaskContext context, std::filesystem::path receive_dir,
                                                      std::string message_id);

}  // namespace skiff
