/*
 * Lists the machine's interface addresses and picks the local IPv4 address that belongs to the
 * default route. The pick runs in three steps: the routing table is read as text, the best default
 * route in it gives an interface name, and that name is looked up in the address list. A failure
 * at one step ends the pick with that step's error. The table parser works on text alone, with no
 * system calls, so it can be fed a table from elsewhere.
 */
#include "platform/interfaces.h"

#include "platform/system_error.h"
#include "util/write_file.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <sstream>

namespace skiff::platform {

namespace {

namespace ip = boost::asio::ip;

// None for a null address, which getifaddrs reports for an interface without one, and for families
// other than IPv4 and IPv6.
std::optional<ip::address> to_address(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    // `address_v4` takes the number in host byte order, while the socket address holds it in
    // network order.
    return ip::address_v4(ntohl(in->sin_addr.s_addr));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
    // The scope id goes along because a link-local IPv6 address is ambiguous without its
    // interface.
    return ip::address_v6(bytes, in6->sin6_scope_id);
  }
  return std::nullopt;
}

// A run of spaces and tabs counts as one separator. The fields are views into `line`, so its text
// must outlive them.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Trailing blanks leave `i` equal to `start`, and no empty field is added.
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// The whole text must be a number that fits `T`: "0003" in base 16 gives 3, while "", "12x" and an
// overflowing value give none.
template <class T>
std::optional<T> parse_number(std::string_view text, int base) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

Result<std::vector<InterfaceAddress>> list_interface_addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return fail(last_system_error_text());
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    auto address = to_address(it->ifa_addr);
    if (!address || address->is_multicast()) continue;
    InterfaceAddress entry;
    entry.name = it->ifa_name != nullptr ? it->ifa_name : "";
    entry.address = *address;
    entry.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    entry.point_to_point = (it->ifa_flags & IFF_POINTOPOINT) != 0;
    out.push_back(std::move(entry));
  }
  // Safe to free here, since the entries hold their own copies of names and addresses.
  freeifaddrs(list);
  return out;
}

Result<std::string> default_route_interface(std::string_view table) {
  // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask ...; addresses in hex.
  constexpr unsigned kRouteUp = 0x1;
  std::optional<std::string> best;
  unsigned long best_metric = std::numeric_limits<unsigned long>::max();
  std::size_t pos = 0;
  bool header = true;
  while (pos < table.size()) {
    std::size_t end = table.find('\n', pos);
    if (end == std::string_view::npos) end = table.size();
    std::string_view line = table.substr(pos, end - pos);
    pos = end + 1;
    if (header) {
      header = false;
      continue;
    }
    auto fields = split_fields(line);
    // The mask is field 7, so a shorter line cannot be a route.
    if (fields.size() < 8) continue;
    auto destination = parse_number<unsigned long>(fields[1], 16);
    auto flags = parse_number<unsigned>(fields[3], 16);
    auto metric = parse_number<unsigned long>(fields[6], 10);
    auto mask = parse_number<unsigned long>(fields[7], 16);
    if (!destination || !flags || !metric || !mask) continue;
    if (*destination != 0 || *mask != 0 || (*flags & kRouteUp) == 0) continue;
    // The strict comparison keeps the earlier line when two metrics are equal.
    if (!best || *metric < best_metric) {
      best = std::string(fields[0]);
      best_metric = *metric;
    }
  }
  if (!best) return fail("No default route");
  return *best;
}

Result<boost::asio::ip::address_v4> preferred_local_ipv4() {
  const auto table = read_whole_file("/proc/net/route");
  if (!table) return fail("Cannot read the routing table");
  auto name = default_route_interface(*table);
  if (!name) return tl::unexpected(name.error());
  auto addresses = list_interface_addresses();
  if (!addresses) return tl::unexpected(addresses.error());
  for (const auto& entry : *addresses) {
    // An interface with several IPv4 addresses answers with the first one listed.
    if (entry.name == *name && entry.address.is_v4()) return entry.address.to_v4();
  }
  return fail("Interface " + *name + " of the default route has no IPv4 address");
}

}  // namespace skiff::platform
