#pragma once

// Pause, resume, cancel and retry of one file transfer, on either side of it. An outgoing file
// of this run whose job the engine holds takes the engine's own road (flags, marks, status push,
// a new run where needed); everything else, and any failure of that road, goes through
// `sync_transfer_control`: the action queued for the peer and the status applied here.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/command_support.h"

namespace skiff::commands {

inline constexpr const char* kDeviceUnknown = "没有找到该设备。请刷新设备列表，确认对方仍在附近后重试";
inline constexpr const char* kSyncFailedPrefix = "无法同步到对方设备：";
inline constexpr const char* kSyncFailedSuffix = "。请确认对方在线后重试";

boost::asio::awaitable<Result<Answer>> pause_transfer(std::shared_ptr<AppState> state, std::string message_id);
boost::asio::awaitable<Result<Answer>> resume_transfer(std::shared_ptr<AppState> state, std::string message_id);
boost::asio::awaitable<Result<Answer>> cancel_transfer(std::shared_ptr<AppState> state, std::string message_id);
boost::asio::awaitable<Result<Answer>> retry_transfer(std::shared_ptr<AppState> state, std::string message_id);

// The stored message's peer (live first, then saved) gets the action queued; the status word is
// applied to the engine's marks and the message. A message already "completed", "failed" or
// "canceled" takes only "pending": for any other word the action is still queued, nothing here
// changes and nothing is removed.
boost::asio::awaitable<Status> sync_transfer_control(std::shared_ptr<AppState> state, std::string message_id,
                                                     std::string action, std::string status);

}  // namespace skiff::commands
