#pragma once

// What the command bodies of texts, history, transfer control and sending share: their answer
// form, the blocking pool, the console, and the peer resolution of the sending commands.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/app_state.h"
#include "models/records.h"
#include "util/result.h"

namespace skiff::commands {

// A command's answer: compact JSON text ("null" for the commands that answer nothing).
using Answer = std::string;
inline constexpr const char* kNullAnswer = "null";

// The storage read failures that no step of a command describes.
inline constexpr const char* kLoadHistoryFailed = "Failed to load history: ";
inline constexpr const char* kReadMessageFailed = "Failed to read stored message: ";
inline constexpr const char* kLoadDevicesFailed = "Failed to load devices: ";

std::string json_string(const std::string& text);

// Runs one blocking call (storage, files) on the runtime's blocking pool.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_pool(const AppState& state, F work) {
  co_return co_await state.transfer_manager->runtime.blocking->run(std::move(work));
}

Console& console(const AppState& state);

// The saved devices; a failed read is "Failed to load devices: {e}".
boost::asio::awaitable<Result<std::vector<Device>>> saved_devices(std::shared_ptr<AppState> state);

// The id change and the merge of the sending commands: when `resolved` carries another id than
// `requested`, the stored and in-memory history moves to it ("Failed to merge device history:
// {e}"); then the device is folded with saved records of the same machine and saved
// ("Failed to merge device: {e}", "Failed to save merged device: {e}"). Answers the merged record.
boost::asio::awaitable<Result<Device>> adopt_resolved_device(std::shared_ptr<AppState> state, std::string requested,
                                                             Device resolved);

}  // namespace skiff::commands
