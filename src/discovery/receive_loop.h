#pragma once

// The one task that reads discovery datagrams on port 7890 and turns them into presence.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "discovery/discovery_service.h"

namespace skiff {

inline constexpr std::size_t kDiscoveryReceiveBuffer = 4096;
inline constexpr std::chrono::milliseconds kReceiveIdlePause{20};

// The source IP unless it is unspecified; then the message's ip when not empty; else "0.0.0.0".
std::string choose_peer_ip(std::string_view message_ip, const boost::asio::ip::udp::endpoint& source);

// Drops offline marks 1 s old or older at `now`. The caller holds the write lock.
void purge_expired_offline_marks(InstantTable& offline_at, Instant now);

// What the loop does after one datagram.
struct DatagramOutcome {
  bool pause = true;  // 20 ms before the next receive
  std::optional<boost::asio::ip::udp::endpoint> reply_to;
};

// Every table update, line and event of one datagram; the reply itself is sent by the caller.
DatagramOutcome handle_discovery_datagram(DiscoveryService& service, std::string_view bytes,
                                          const boost::asio::ip::udp::endpoint& source);

// The reply to an announcement: this device's announcement, once, to `target`.
void send_discovery_reply(DiscoveryService& service, const boost::asio::ip::udp::endpoint& target);

boost::asio::awaitable<void> discovery_receive_loop(std::shared_ptr<DiscoveryService> service);

}  // namespace skiff
