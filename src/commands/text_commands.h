#pragma once

// Sending texts: `send_text` records the text at once as a pending outgoing message and tries
// one delivery when the peer is online; the queued-text loop retries every pending text once a
// second, also after a restart, following a peer whose id changed.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/command_support.h"

namespace skiff::commands {

inline constexpr std::size_t kMaxTextBytes = 1024 * 1024;
inline constexpr const char* kTextEmpty = "Text message is empty";
inline constexpr const char* kTextTooLarge = "Text message is too large";
inline constexpr std::chrono::milliseconds kTextLoopPause{1000};

// Answers the new message's id as a JSON string.
boost::asio::awaitable<Result<Answer>> send_text(std::shared_ptr<AppState> state, std::string device_id,
                                                 std::string text);

// Starts the loop as a detached task; it runs for the life of the runtime.
void spawn_queued_text_delivery(std::shared_ptr<AppState> state, std::chrono::milliseconds pause = kTextLoopPause);

// One pass of the loop: every pending outgoing text whose peer is online gets one delivery task.
boost::asio::awaitable<void> queued_text_pass(std::shared_ptr<AppState> state);

}  // namespace skiff::commands
