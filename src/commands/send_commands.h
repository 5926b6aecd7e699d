#pragma once

// Sending files to one peer: the peer's presence refreshed and resolved to its freshest online
// record, the paths expanded into files, one pending outgoing message and one queued job per
// file. Predeclaring announces file descriptions to the peer without sending anything.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/command_support.h"
#include "models/peer_messages.h"

namespace skiff::commands {

inline constexpr const char* kDeviceOffline = "Device is offline";
inline constexpr const char* kAllFilesUnavailable = "All selected files are unavailable";

// Answers `[[message_id,file_id],…]` in creation order.
boost::asio::awaitable<Result<Answer>> send_files(std::shared_ptr<AppState> state, std::string device_id,
                                                  std::vector<std::string> file_paths,
                                                  std::optional<std::vector<std::string>> prepared_message_ids);

boost::asio::awaitable<Result<Answer>> predeclare_send_files(std::shared_ptr<AppState> state, std::string device_id,
                                                             std::vector<TransferAnnouncedFile> files);

}  // namespace skiff::commands
