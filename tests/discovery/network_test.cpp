/*
 * Checks how the addresses for announcements and goodbyes are chosen, and how repeated failures
 * are reported. The rules take a NetworkView, so the tests describe made-up machines as interface
 * lists plus a preferred address, and compare the resulting endpoints as text. One test sends
 * through a real service on loopback to follow failures per target. Consoles record the error
 * lines, so the tests can count them.
 */
#include <gtest/gtest.h>

#include "discovery/discovery_service.h"
#include "discovery/network.h"
#include "discovery_fixture.h"
#include "support/transfer_fixture.h"
#include "util/repeating_failure.h"

namespace skiff {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using platform::InterfaceAddress;

InterfaceAddress iface(std::string name, std::string address) {
  return InterfaceAddress{std::move(name), make_address(address), false, false};
}

// Both lambdas hold copies, so the view stays valid after the arguments are gone. An empty
// preferred text stands for a machine whose preferred address cannot be found.
NetworkView machine(std::vector<InterfaceAddress> list, std::string preferred = "192.168.1.20") {
  NetworkView view;
  view.interfaces = [list] { return Result<std::vector<InterfaceAddress>>(list); };
  view.preferred_ipv4 = [preferred]() -> Result<boost::asio::ip::address_v4> {
    if (preferred.empty()) return fail("Network is unreachable");
    return make_address(preferred).to_v4();
  };
  return view;
}

NetworkView unreadable_machine() {
  NetworkView view;
  view.interfaces = [] { return Result<std::vector<InterfaceAddress>>(fail("getifaddrs failed")); };
  view.preferred_ipv4 = [] { return Result<boost::asio::ip::address_v4>(fail("no route")); };
  return view;
}

std::vector<std::string> texts(const std::vector<udp::endpoint>& targets) {
  std::vector<std::string> out;
  for (const auto& t : targets) out.push_back(format_endpoint(t));
  return out;
}

TEST(BroadcastTargets, TableOfMachines) {
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    std::vector<InterfaceAddress> list;
    V expected;
  };
  Case cases[] = {
      {"one Ethernet interface", {iface("eth0", "192.168.1.20")}, V{"255.255.255.255:7890", "192.168.1.255:7890"}},
      {"two addresses of one /24 give one target",
       {iface("eth0", "192.168.1.20"), iface("eth1", "192.168.1.21")},
       V{"255.255.255.255:7890", "192.168.1.255:7890"}},
      {"last octet set whatever the netmask",
       {iface("eth0", "10.1.2.3")},
       V{"255.255.255.255:7890", "10.1.2.255:7890"}},
      {"tunnel, VPN and loopback names in any case contribute nothing",
       {iface("VPN Client", "10.8.0.2"), iface("TAP-Windows", "10.9.0.2"), iface("Loopback", "192.168.5.1"),
        iface("Local Area Connection", "192.168.7.3"), iface("tun0", "10.10.0.1"), iface("rmnet_data0", "10.11.0.1"),
        iface("ccmni1", "10.12.0.1"), iface("pdp_ip0", "10.13.0.1"), iface("utun3", "10.14.0.1"),
        iface("lo", "127.0.0.1")},
       V{"255.255.255.255:7890"}},
      {"vEthernet is an ordinary interface",
       {iface("vEthernet (WSL)", "172.20.48.1")},
       V{"255.255.255.255:7890", "172.20.48.255:7890"}},
      {"only private IPv4 addresses contribute",
       {iface("eth0", "172.15.0.1"), iface("eth1", "172.32.0.1"), iface("eth2", "169.254.10.10"),
        iface("eth3", "127.0.0.1"), iface("eth4", "fe80::1"), iface("eth5", "fd00::5"), iface("eth6", "8.8.4.4"),
        iface("eth7", "172.31.255.1")},
       V{"255.255.255.255:7890", "172.31.255.255:7890"}},
      {"list order is kept",
       {iface("wlan0", "10.0.5.9"), iface("eth0", "192.168.1.20")},
       V{"255.255.255.255:7890", "10.0.5.255:7890", "192.168.1.255:7890"}},
      {"no private address", {iface("eth0", "203.0.113.4")}, V{"255.255.255.255:7890"}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(broadcast_targets(false, machine(c.list))), c.expected) << c.what;
  // An unreadable interface list is no reason to stay silent: the limited broadcast needs no
  // interface address.
  EXPECT_EQ(texts(broadcast_targets(false, unreadable_machine())), V{"255.255.255.255:7890"});
}

// Both addresses are private and each interface sets one flag, so each flag has to exclude by
// itself.
TEST(BroadcastTargets, LoopbackAndPointToPointFlagsExcludeAnInterface) {
  auto flagged = iface("wg0", "10.20.0.1");
  flagged.point_to_point = true;
  auto loop = iface("dummy", "192.168.9.1");
  loop.loopback = true;
  EXPECT_EQ(texts(broadcast_targets(false, machine({flagged, loop}))),
            std::vector<std::string>{"255.255.255.255:7890"});
}

TEST(BroadcastTargets, WifiRestrictionKeepsOnlyWifiNetworks) {
  auto view = machine({iface("eth0", "192.168.1.20"), iface("wlan0", "192.168.2.30"), iface("Wi-Fi", "10.3.3.3")});
  EXPECT_EQ(texts(broadcast_targets(true, view)), (std::vector<std::string>{"192.168.2.255:7890", "10.3.3.255:7890"}));
  EXPECT_TRUE(broadcast_targets(true, unreadable_machine()).empty());
}

TEST(WifiRules, NamesAndSubnets) {
  EXPECT_TRUE(is_wifi_interface_name("WLAN0"));
  EXPECT_TRUE(is_wifi_interface_name("wifi"));
  EXPECT_TRUE(is_wifi_interface_name("Wi-Fi 2"));
  EXPECT_FALSE(is_wifi_interface_name("eth0"));
  EXPECT_FALSE(is_wifi_interface_name(" wlan0"));

  auto view = machine({iface("wlan0", "203.0.113.7"), iface("eth0", "192.168.1.20")});
  EXPECT_TRUE(is_on_wifi_subnet(make_address("8.8.8.8"), false, view));
  EXPECT_TRUE(is_on_wifi_subnet(make_address("fe80::1"), false, view));
  EXPECT_TRUE(is_on_wifi_subnet(make_address("203.0.113.200"), true, view)) << "the Wi-Fi address need not be private";
  EXPECT_FALSE(is_on_wifi_subnet(make_address("192.168.1.5"), true, view));
  EXPECT_FALSE(is_on_wifi_subnet(make_address("fe80::1"), true, view));
  EXPECT_FALSE(is_on_wifi_subnet(make_address("203.0.113.200"), true, unreadable_machine()));
}

TEST(LocalAddress, PreferredAddressOrFallback) {
  test::RecordingConsole console;
  EXPECT_EQ(resolve_local_ip(false, machine({}, "192.168.1.20"), console), "192.168.1.20");
  EXPECT_EQ(resolve_local_ip(false, machine({}, ""), console), "0.0.0.0");
  // Under the restriction the first private IPv4 address on a Wi-Fi name wins: eth0 has the wrong
  // name, wlan0 has only IPv6 and wlan1 is public, which leaves 10.4.4.4. This is stricter than
  // is_on_wifi_subnet, which accepts a public Wi-Fi address. The preferred address plays no part.
  auto view = machine({iface("eth0", "192.168.1.20"), iface("wlan0", "fe80::3"), iface("wlan1", "8.8.8.8"),
                       iface("wlan2", "10.4.4.4")});
  EXPECT_EQ(resolve_local_ip(true, view, console), "10.4.4.4");
  EXPECT_EQ(resolve_local_ip(true, machine({iface("eth0", "192.168.1.20")}), console), "0.0.0.0");
  EXPECT_EQ(resolve_local_ip(true, unreadable_machine(), console), "0.0.0.0");
  ASSERT_EQ(console.err_lines().size(), 1u) << "only the failed preferred address is reported";
  EXPECT_TRUE(console.err_lines()[0].starts_with("Failed to get local IP, using 0.0.0.0: ")) << console.err_lines()[0];
}

// While the link is down the address is asked for at every announcement: the failure is
// printed when it starts and once when it clears, with its count, not once a second.
TEST(LocalAddress, ARepeatingFailureIsFoldedIntoTwoLines) {
  auto recorded = std::make_shared<test::RecordingConsole>();
  FoldingConsole console(recorded);
  // The same console object must see all the calls, because it keeps the count between them. Only
  // the first failure gets through to the recorder.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(resolve_local_ip(false, machine({}, ""), console), "0.0.0.0");
  ASSERT_EQ(recorded->err_lines().size(), 1u);
  EXPECT_TRUE(recorded->err_lines()[0].starts_with("Failed to get local IP, using 0.0.0.0: ")) << recorded->err_lines()[0];
  EXPECT_EQ(resolve_local_ip(false, machine({}, "192.168.1.20"), console), "192.168.1.20");
  // A second success adds no line, as the run has already ended.
  EXPECT_EQ(resolve_local_ip(false, machine({}, "192.168.1.20"), console), "192.168.1.20");
  ASSERT_EQ(recorded->err_lines().size(), 2u);
  EXPECT_EQ(recorded->err_lines()[1], "Failed to get local IP: recovered after 50 failures");
  // A new outage is a new run.
  EXPECT_EQ(resolve_local_ip(false, machine({}, ""), console), "0.0.0.0");
  EXPECT_EQ(recorded->err_lines().size(), 3u);
}

// Two broadcast targets that cannot be reached, every second: each is reported when it starts
// failing and once when it is reached again, not at every announcement.
TEST(DiscoverySend, TargetsThatKeepFailingAreFoldedPerTarget) {
  testing_support::Runtime runtime;
  auto recorded = std::make_shared<test::RecordingConsole>();
  // The target lambda holds a reference to this flag and reads it at each send, so the test can
  // switch networks without rebuilding the service.
  std::atomic<bool> reachable{false};
  DiscoveryOptions options;
  options.port = 0;
  options.bind_address = boost::asio::ip::address_v4::loopback();
  options.console = std::make_shared<FoldingConsole>(recorded);
  options.network = machine({}, "127.0.0.1");
  // An IPv6 target on the IPv4 socket fails at every send; loopback ones do not.
  options.targets = [&reachable](bool) {
    if (reachable) return std::vector<udp::endpoint>{udp::endpoint(make_address("127.0.0.1"), 9)};
    return std::vector<udp::endpoint>{udp::endpoint(make_address("::1"), 9), udp::endpoint(make_address("::2"), 9)};
  };
  auto service = create_discovery_service(runtime.executor(), std::make_shared<NullEventSink>(), "own", "Local", 7891,
                                          options);
  ASSERT_TRUE(service) << service.error().text;
  // Each send succeeds although both its targets fail: an unreachable target is reported to the
  // console and does not fail the call. Sixty failures leave two lines, one per target.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(send_discovery_message(**service, kDiscoveryAnnounce));
  ASSERT_EQ(recorded->err_lines().size(), 2u);
  EXPECT_TRUE(recorded->err_lines()[0].starts_with("Discovery send error to [::1]:9: ")) << recorded->err_lines()[0];
  EXPECT_TRUE(recorded->err_lines()[1].starts_with("Discovery send error to [::2]:9: ")) << recorded->err_lines()[1];
  // The link is back: the broadcast goes elsewhere, and both runs end with their counts.
  reachable = true;
  // The old targets are no longer in the list, so their runs end without either being reached. The
  // lines are checked after two sends, which leaves open which of them closes the runs.
  ASSERT_TRUE(send_discovery_message(**service, kDiscoveryAnnounce));
  ASSERT_TRUE(send_discovery_message(**service, kDiscoveryAnnounce));
  ASSERT_EQ(recorded->err_lines().size(), 4u);
  EXPECT_EQ(recorded->err_lines()[2], "Discovery send error to [::1]:9: recovered after 30 failures");
  EXPECT_EQ(recorded->err_lines()[3], "Discovery send error to [::2]:9: recovered after 30 failures");
}

TEST(GoodbyeTargets, LiveAddressesAreAddedOnceEach) {
  std::vector<udp::endpoint> broadcast{udp::endpoint(make_address("255.255.255.255"), 7890),
                                       udp::endpoint(make_address("192.168.1.255"), 7890)};
  std::vector<std::string> live{"192.168.1.5", "192.168.1.6",  "192.168.1.5", "0.0.0.0", "",
                                "peer.local",  " 192.168.1.7", "::",          "fe80::9", "192.168.1.255"};
  auto targets = goodbye_targets(broadcast, live, false, machine({}), 7890);
  EXPECT_EQ(texts(targets), (std::vector<std::string>{"255.255.255.255:7890", "192.168.1.255:7890", "192.168.1.5:7890",
                                                      "192.168.1.6:7890", "[fe80::9]:7890"}));
  auto wifi = goodbye_targets({}, live, true, machine({iface("wlan0", "192.168.1.2")}), 7890);
  EXPECT_EQ(texts(wifi), (std::vector<std::string>{"192.168.1.5:7890", "192.168.1.6:7890", "192.168.1.255:7890"}));
}

// Brackets keep an IPv6 address apart from its port. The send errors checked above name their
// targets in the same form.
TEST(EndpointText, Forms) {
  EXPECT_EQ(format_endpoint(udp::endpoint(make_address("10.0.0.1"), 7890)), "10.0.0.1:7890");
  EXPECT_EQ(format_endpoint(udp::endpoint(make_address("::1"), 7890)), "[::1]:7890");
}

}  // namespace
}  // namespace skiff
