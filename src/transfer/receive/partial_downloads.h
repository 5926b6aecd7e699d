#pragma once

// Deleting what an incoming file left in the receive folder when its transfer is canceled or its
// record is removed.

#include <chrono>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "transfer/transfer_manager.h"

namespace skiff {

inline constexpr int kDiscardAttempts = 6;
inline constexpr std::chrono::milliseconds kDiscardRetryPause{120};  // times the attempt's number

// Finds the received message with this id (memory first, then the database) and discards its
// partial data as below. Reports nothing; a failed database read is one line on standard error
// and deletes nothing.
boost::asio::awaitable<void> discard_partial_download(TransferTaskContext context, std::filesystem::path receive_dir,
                                                      std::string message_id);

// Removes the partial file, chunk list and chunk bitmap of a received message (its own names and
// those an earlier version gave them) from the folder its file was started in and from
// `receive_dir`, retrying while one of them stays, and drops its registration. A published file
// has a name of its own and is never touched; a message that was not received does nothing.
boost::asio::awaitable<void> discard_partial_download(TransferTaskContext context, std::filesystem::path receive_dir,
                                                      ChatMessage message);

}  // namespace skiff
