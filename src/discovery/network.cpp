#include "discovery/network.h"

#include <algorithm>
#include <array>

#include "discovery/detail/peer_input.h"
#include "util/repeating_failure.h"
#include "util/text.h"

namespace skiff {

namespace ip = boost::asio::ip;

NetworkView NetworkView::system() {
  return NetworkView{&platform::list_interface_addresses, &platform::preferred_local_ipv4};
}

bool is_wifi_interface_name(std::string_view name) {
  std::string lower = to_ascii_lower(name);
  return lower.starts_with("wlan") || lower.starts_with("wifi") || lower.starts_with("wi-fi");
}

bool is_private_ipv4(const ip::address_v4& address) {
  auto b = address.to_bytes();
  return b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
}

// The flags catch loopback and point-to-point links under any name; the prefixes catch tunnels and
// mobile links that carry neither flag.
bool is_excluded_interface(const platform::InterfaceAddress& entry) {
  static constexpr std::array<std::string_view, 8> kPrefixes{"tun",   "tap", "vpn",  "rmnet",
                                                             "ccmni", "pdp", "utun", "lo"};
  if (entry.loopback || entry.point_to_point) return true;
  std::string lower = to_ascii_lower(entry.name);
  return std::any_of(kPrefixes.begin(), kPrefixes.end(), [&](std::string_view p) { return lower.starts_with(p); });
}

// Passed both on failure and on recovery, so that the two calls speak of the same failure.
constexpr const char* kLocalIpFailure = "Failed to get local IP";

std::string resolve_local_ip(bool wifi_only, const NetworkView& network, Console& console) {
  if (!wifi_only) {
    // An unset function becomes a failed result, so it shares the path of a failed lookup.
    auto address = network.preferred_ipv4 ? network.preferred_ipv4() : Result<ip::address_v4>(fail("unknown"));
    if (address) {
      repeating_cleared(console, kLocalIpFailure);
      return address->to_string();
    }
    err_repeating(console, kLocalIpFailure, std::string(kLocalIpFailure) + ", using 0.0.0.0: " + address.error().text);
    return kFallbackLocalIp;
  }
  if (!network.interfaces) return kFallbackLocalIp;
  auto list = network.interfaces();
  if (!list) return kFallbackLocalIp;
  for (const auto& entry : *list) {
    if (is_wifi_interface_name(entry.name) && entry.address.is_v4() && is_private_ipv4(entry.address.to_v4())) {
      return entry.address.to_string();
    }
  }
  return kFallbackLocalIp;
}

std::vector<ip::udp::endpoint> broadcast_targets(bool wifi_only, const NetworkView& network, std::uint16_t port) {
  std::vector<ip::udp::endpoint> targets;
  // The limited broadcast is tied to no interface name, so it is left out when only Wi-Fi may be
  // used.
  if (!wifi_only) targets.emplace_back(ip::address_v4::broadcast(), port);
  if (!network.interfaces) return targets;
  auto list = network.interfaces();
  if (!list) return targets;
  for (const auto& entry : *list) {
    if (is_excluded_interface(entry)) continue;
    if (wifi_only && !is_wifi_interface_name(entry.name)) continue;
    if (!entry.address.is_v4() || !is_private_ipv4(entry.address.to_v4())) continue;
    auto bytes = entry.address.to_v4().to_bytes();
    bytes[3] = 255;
    ip::udp::endpoint target(ip::address_v4(bytes), port);
    if (std::find(targets.begin(), targets.end(), target) == targets.end()) targets.push_back(target);
  }
  return targets;
}

bool is_on_wifi_subnet(const ip::address& address, bool wifi_only, const NetworkView& network) {
  if (!wifi_only) return true;
  if (!address.is_v4()) return false;
  // With the restriction on, an unknown interface list means no: the address cannot be shown to be
  // on Wi-Fi.
  if (!network.interfaces) return false;
  auto list = network.interfaces();
  if (!list) return false;
  auto wanted = address.to_v4().to_bytes();
  for (const auto& entry : *list) {
    if (!is_wifi_interface_name(entry.name) || !entry.address.is_v4()) continue;
    auto have = entry.address.to_v4().to_bytes();
    if (std::equal(have.begin(), have.begin() + 3, wanted.begin())) return true;
  }
  return false;
}

// The brackets keep the colons of an IPv6 address apart from the one before the port, the form
// that `parse_socket_address` reads.
std::string format_endpoint(const ip::address& address, std::uint16_t port) {
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(port);
  return address.to_string() + ":" + std::to_string(port);
}

std::string format_endpoint(const ip::udp::endpoint& endpoint) {
  return format_endpoint(endpoint.address(), endpoint.port());
}

}  // namespace skiff
