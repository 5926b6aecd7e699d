#pragma once

// The reachability probe's client side: one raw "GET /health" exchange with a peer's transfer
// server, cut off after 1,200 ms.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "discovery/discovery_service.h"
#include "models/peer_messages.h"
#include "util/result.h"

namespace skiff {

inline constexpr std::chrono::milliseconds kProbeDeadline{1200};
inline constexpr std::size_t kHealthFirstRead = 4096;
inline constexpr std::size_t kHealthLaterRead = 1024;
// A health answer is a few hundred bytes; a peer that announces more is not believed.
inline constexpr std::uint64_t kMaxHealthBody = 65536;

struct ProbeTarget {
  Device device;
  Instant started_at{};
  bool offline_on_failure = true;
};

struct ProbeReport {
  Device device;
  std::optional<DeviceHealth> health;
  Instant started_at{};
  bool offline_on_failure = true;
};

// The first "content-length" line (ASCII case ignored, blanks trimmed) whose value is decimal
// digits with an optional "+" that fit in 64 bits; none when the head is not UTF-8 or no line
// qualifies.
std::optional<std::uint64_t> parse_content_length(std::string_view head);

// "ip:port" as a socket address; an IPv6 address only in brackets.
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

// An I/O failure (connect, write or read), or the health answer when the reply is a usable one.
// `deadline` bounds the whole exchange, which runs on a strand of its own whatever executor its
// caller runs on.
boost::asio::awaitable<Result<std::optional<DeviceHealth>>> fetch_device_health(
    boost::asio::ip::tcp::endpoint endpoint, std::string host, std::chrono::milliseconds deadline = kProbeDeadline);

boost::asio::awaitable<ProbeReport> probe_device_health(ProbeTarget target);

}  // namespace skiff
