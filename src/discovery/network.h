#pragma once

// Where discovery datagrams go: the local address put into them, the broadcast targets, and
// the Wi-Fi restriction. The system's interface list and preferred address come through a
// `NetworkView`, so that tests can describe any machine without touching the real one.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "models/protocol.h"
#include "platform/interfaces.h"
#include "util/events.h"
#include "util/result.h"

namespace skiff {

inline constexpr const char* kFallbackLocalIp = "0.0.0.0";

struct NetworkView {
  std::function<Result<std::vector<platform::InterfaceAddress>>()> interfaces;
  std::function<Result<boost::asio::ip::address_v4>()> preferred_ipv4;

  // The machine's own interfaces and default route.
  static NetworkView system();
};

// Names that begin with "wlan", "wifi" or "wi-fi", ASCII case ignored.
bool is_wifi_interface_name(std::string_view name);
// 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16.
bool is_private_ipv4(const boost::asio::ip::address_v4& address);
// Interfaces that never contribute a broadcast target: names beginning with "tun", "tap",
// "vpn", "rmnet", "ccmni", "pdp", "utun" or "lo" (ASCII case ignored), and loopback or
// point-to-point interfaces.
bool is_excluded_interface(const platform::InterfaceAddress& entry);

// The text for a datagram's "ip" field. Flag off: the preferred local IPv4 address, or
// "0.0.0.0" with a line on standard error. Flag on: the first private IPv4 address of a Wi-Fi
// interface, or "0.0.0.0".
std::string resolve_local_ip(bool wifi_only, const NetworkView& network, Console& console);

// 255.255.255.255 (unless the flag is on), then a.b.c.255 for every private IPv4 address of
// every interface that is not excluded, each once, all on `port`.
std::vector<boost::asio::ip::udp::endpoint> broadcast_targets(bool wifi_only, const NetworkView& network,
                                                              std::uint16_t port = kDiscoveryPort);

// Flag off: true. Flag on: an IPv4 address whose first three octets equal those of an IPv4
// address of a Wi-Fi interface.
bool is_on_wifi_subnet(const boost::asio::ip::address& address, bool wifi_only, const NetworkView& network);

// "a.b.c.d:port", or "[v6]:port".
std::string format_endpoint(const boost::asio::ip::address& address, std::uint16_t port);
std::string format_endpoint(const boost::asio::ip::udp::endpoint& endpoint);

}  // namespace skiff
