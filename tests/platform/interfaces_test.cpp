/*
 * Checks the choice of the default network interface and the listing of local addresses. The first
 * half feeds routing tables as text to the parser, so its results do not depend on the machine.
 * The second half asks the running system and relies only on the loopback address being there.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/interfaces.h"

namespace skiff::platform {
namespace {

constexpr const char* kHeader = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST(DefaultRoute, TableOfRoutingTables) {
  struct Case {
    const char* what;
    std::string table;
    std::optional<std::string> expected;
  };
  // The rows that count have a zero destination and the lowest flag bit set: 0003 and 0001 pass,
  // 0002 does not. In the metric case 600 stands before 100 and the second row wins, so position
  // does not decide. The last table ends without a line break, and its final row must still be
  // read.
  Case cases[] = {
      {"one default route",
       std::string(kHeader) + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n" +
           "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
       "eth0"},
      {"the lowest metric wins",
       std::string(kHeader) + "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n" +
           "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "eth0"},
      {"a default route on the link, without gateway",
       std::string(kHeader) + "veth0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", "veth0"},
      {"a route that is down does not count",
       std::string(kHeader) + "eth0\t00000000\t0101A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n", std::nullopt},
      {"only network routes", std::string(kHeader) + "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
       std::nullopt},
      {"empty table", kHeader, std::nullopt},
      {"malformed lines are skipped",
       std::string(kHeader) + "garbage\n" + "eth9\tzz\t0\t0001\t0\t0\t0\t00000000\n" +
           "eth1\t00000000\t00000000\t0001\t0\t0\t5\t00000000\t0\t0\t0",
       "eth1"},
  };
  for (const auto& c : cases) {
    auto got = default_route_interface(c.table);
    if (c.expected) {
      // Stops the test before the result is dereferenced, and shows the parser's error text.
      ASSERT_TRUE(got) << c.what << ": " << got.error().text;
      EXPECT_EQ(*got, *c.expected) << c.what;
    } else {
      EXPECT_FALSE(got) << c.what;
    }
  }
}

TEST(InterfaceList, HoldsTheLoopbackAddressWithItsFlag) {
  auto list = list_interface_addresses();
  ASSERT_TRUE(list) << list.error().text;
  auto it = std::find_if(list->begin(), list->end(), [](const InterfaceAddress& a) {
    return a.address == boost::asio::ip::make_address("127.0.0.1");
  });
  // The iterator is dereferenced next, so a missing address has to end the test here.
  ASSERT_NE(it, list->end());
  EXPECT_TRUE(it->loopback);
  EXPECT_FALSE(it->name.empty());
}

}  // namespace
}  // namespace skiff::platform
