#pragma once

// Delivering one stored outgoing text to its peer with POST "/text". The database row is the
// source of truth: the text is sent only while it is a pending outgoing text, and marked
// "completed" only if it still is one after the peer accepted it. A failure leaves it pending.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "transfer/transfer_manager.h"
#include "util/result.h"

namespace skiff {

bool is_pending_outgoing_text(const ChatMessage& message);

// Success also when nothing was sent: no such pending outgoing text, or a delivery of the same
// id already under way.
boost::asio::awaitable<Status> deliver_text(std::shared_ptr<TransferManager> manager, std::string message_id,
                                            std::string ip, std::uint16_t port, std::string own_device_id,
                                            std::string own_device_name);

}  // namespace skiff
