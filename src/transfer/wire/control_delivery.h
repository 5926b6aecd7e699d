#pragma once

// Keeping the two sides of a transfer in step: status pushes to the peer's "/transfer-status" and
// control actions to its "/transfer-control".

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "models/peer_messages.h"
#include "transfer/wire/http_client.h"
#include "transfer/transfer_manager.h"
#include "util/result.h"

namespace skiff {

inline constexpr const char* kUnsupportedControlAction = "Unsupported transfer control action";
inline constexpr int kControlAttempts = 3;
inline constexpr std::chrono::milliseconds kControlRetryWait{120};
inline constexpr std::chrono::milliseconds kControlRedeliveryWait{500};

bool is_control_action(std::string_view action);

// One POST "/transfer-status" with "X-Device-Id", 5 s, no retry. Any answer below 400 (or above
// 599) is a success; its body is not used.
boost::asio::awaitable<Status> push_transfer_status(RemoteTransferStatus status, std::shared_ptr<HttpClient> client,
                                                    std::string ip, std::string own_device_id, std::uint16_t port);

// One delivery of an action: up to three POSTs "/transfer-control" of 5 s each, 120 ms and 240 ms
// apart; an answer from 400 to 599 counts as no delivery.
boost::asio::awaitable<Status> send_transfer_control(std::shared_ptr<HttpClient> client, std::string ip,
                                                     std::uint16_t port, std::string message_id, std::string action,
                                                     std::chrono::milliseconds retry_wait = kControlRetryWait);

// Records the action as the message's latest one for the peer and makes sure one delivery task
// per message sends it until the peer has it. Fails only for an action outside the four words.
boost::asio::awaitable<Status> queue_transfer_control(std::shared_ptr<TransferManager> manager, std::string ip,
                                                      std::string message_id, std::string action, std::uint16_t port);

// The delivery task of one message: sends the current record, removes it once delivered unless a
// newer one replaced it meanwhile, waits 500 ms after a failed delivery, ends when none is left.
boost::asio::awaitable<void> deliver_transfer_control(std::shared_ptr<TransferManager> manager, std::string message_id);

// Pushes "paused" once and drops the outcome; the body of a task the pause action starts.
boost::asio::awaitable<void> push_paused_status(std::string ip, std::string own_device_id, std::string message_id,
                                                std::shared_ptr<HttpClient> client, std::uint16_t port);

}  // namespace skiff
