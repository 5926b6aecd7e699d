#pragma once

// The machine's network interfaces, the Linux way (getifaddrs and the kernel routing table).

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "util/result.h"

namespace skiff::platform {

struct InterfaceAddress {
  std::string name;  // the interface name as the system shows it ("eth0", "wlan0")
  boost::asio::ip::address address;
  bool loopback = false;        // IFF_LOOPBACK
  bool point_to_point = false;  // IFF_POINTOPOINT: tunnels and dial-up links

  bool operator==(const InterfaceAddress&) const = default;
};

// Every unicast IPv4 and IPv6 address of every interface, in the order the system lists them,
// whatever the interface's state.
Result<std::vector<InterfaceAddress>> list_interface_addresses();

// The IPv4 address of the interface that carries the default route (the lowest metric wins when
// there are several); a failure when there is no default route or its interface has no IPv4
// address.
Result<boost::asio::ip::address_v4> preferred_local_ipv4();

// The interface of the best IPv4 default route in the text of /proc/net/route; none when the
// table holds no default route.
Result<std::string> default_route_interface(std::string_view proc_net_route);

}  // namespace skiff::platform
