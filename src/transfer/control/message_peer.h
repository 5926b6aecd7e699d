#pragma once

// Whether a status report or control action about a message comes from that message's peer.
// Message ids are no secret on a shared network: anyone who has seen one could otherwise pause,
// cancel or fail a transfer between two other devices. The peer of a message is the device it is
// exchanged with (the device id of its copies here and of its outgoing job); a request is its
// peer's when it comes from an address at which this side knows that device: the address of its
// saved row (its own requests record it), the address discovery hears it at, or the address its
// outgoing job sends to.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "transfer/transfer_manager.h"
#include "util/result.h"

namespace skiff {

inline constexpr const char* kNotTheTransferPeer = "Request is not from the peer of this transfer";

// Success when every device that holds the message is known at `peer_ip` and, when the request
// names a device (`named_device`), is that device. Fails with "Request is not from the peer of
// this transfer" (forbidden) otherwise, also for a message no device holds, and with "Failed to
// read stored message" when the stored copy or the saved devices cannot be read.
boost::asio::awaitable<Status> check_message_peer(TransferTaskContext context, std::string message_id,
                                                  std::string peer_ip, std::optional<std::string> named_device);

}  // namespace skiff
