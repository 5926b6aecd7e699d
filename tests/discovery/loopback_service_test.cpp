/*
 * Runs complete discovery services against each other and follows a device from its first
 * announcement to its goodbye. The fixture builds each instance with its own address and peers,
 * and the tests watch the live lists through polling, because the loops work on the runtime's
 * background thread. Other tests hand datagrams straight to the handler, or use a bare socket as
 * the peer, to reach a full table and to count goodbyes.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "discovery/device_lists.h"
#include "discovery/discovery_service.h"
#include "discovery/receive_loop.h"
#include "discovery_fixture.h"

// Real sockets and real loops, on loopback only: every instance binds its own 127.0.0.x
// address on one shared port, and its broadcast targets are replaced by loopback peers.

namespace skiff {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address_v4;
using boost::asio::ip::udp;
using testing_support::RecordingSink;
using testing_support::Runtime;
using testing_support::wait_until;

// Port 0 lets the system choose. The probe socket closes on return, so the instances can bind the
// number themselves.
std::uint16_t free_udp_port() {
  boost::asio::io_context context;
  udp::socket probe(context, udp::endpoint(make_address_v4("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

struct Instance {
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<DiscoveryService> service;
};

class LoopbackDiscovery : public ::testing::Test {
 protected:
  // On failure the returned instance has a null service, which is why callers assert on it before
  // use. The interface list fails on purpose, so the address an instance announces comes from
  // preferred_ipv4 and is the one it binds.
  Instance make(const std::string& id, const std::string& address, std::vector<std::string> peers,
                std::function<Instant()> clock = {}) {
    DiscoveryOptions options;
    options.clock = std::move(clock);
    options.port = port_;
    options.bind_address = make_address_v4(address);
    options.network.interfaces = [] { return Result<std::vector<platform::InterfaceAddress>>(fail("none")); };
    options.network.preferred_ipv4 = [address] {
      return Result<boost::asio::ip::address_v4>(make_address_v4(address));
    };
    std::vector<udp::endpoint> targets;
    for (const auto& peer : peers) targets.emplace_back(make_address_v4(peer), port_);
    options.targets = [targets](bool) { return targets; };
    Instance instance;
    auto created = create_discovery_service(runtime_.executor(), instance.sink, id, "Name " + id, 7891, options);
    EXPECT_TRUE(created) << (created ? "" : created.error().text);
    if (created) instance.service = *created;
    return instance;
  }
  static std::optional<Device> find(const Instance& instance, const std::string& id) {
    for (auto& d : list_discovered_devices(*instance.service)) {
      if (d.device_id == id) return d;
    }
    return std::nullopt;
  }
  // False both for a device that is missing and for one listed as offline, so the goodbye test
  // does not depend on which of the two happens.
  static bool lists_online(const Instance& instance, const std::string& id) {
    auto d = find(instance, id);
    return d && d->is_online;
  }

  std::uint16_t port_ = free_udp_port();
  Runtime runtime_;
};

TEST_F(LoopbackDiscovery, TwoInstancesFindEachOtherAndTheGoodbyeTakesOneAway) {
  auto a = make("device-a", "127.0.0.1", {"127.0.0.2", "127.0.0.1"});  // hears its own broadcasts too
  auto b = make("device-b", "127.0.0.2", {"127.0.0.1"});
  ASSERT_TRUE(a.service && b.service);
  ASSERT_TRUE(start_discovery_loops(a.service));
  ASSERT_TRUE(start_discovery_loops(b.service));
  ASSERT_TRUE(wait_until([&] { return lists_online(a, "device-b") && lists_online(b, "device-a"); }));
  EXPECT_FALSE(find(a, "device-a")) << "own announcements change nothing";
  EXPECT_EQ(find(b, "device-a")->ip, "127.0.0.1");
  EXPECT_EQ(find(b, "device-a")->device_name, "Name device-a");

  set_local_device_name(*a.service, "  Renamed  ");
  a.service->transfer_port = 9123;
  EXPECT_TRUE(wait_until([&] {
    auto d = find(b, "device-a");
    return d && d->device_name == "  Renamed  " && d->port == 9123;
  })) << "the next announcement carries the new name, unchanged, and the new port";

  // Counted before the goodbye is started, so that the event it causes on B cannot already be
  // included.
  std::size_t events_before = b.sink->count();
  // Runs on the runtime while this thread polls B. done.get() then waits for the remaining sends
  // before the test ends.
  auto done = boost::asio::co_spawn(runtime_.executor(), broadcast_offline(a.service), boost::asio::use_future);
  // B hears the goodbye long before A's presence window could run out.
  EXPECT_TRUE(wait_until([&] { return !lists_online(b, "device-a"); }, 2s));
  auto status = done.get();
  EXPECT_TRUE(status);
  EXPECT_GT(b.sink->count(), events_before);
}

TEST_F(LoopbackDiscovery, NewcomerIsAnsweredAtOnce) {
  // A never announces; it only answers. B learns of A from the reply to its own announcement.
  auto a = make("device-a", "127.0.0.1", {});
  auto b = make("device-b", "127.0.0.2", {"127.0.0.1"});
  ASSERT_TRUE(a.service && b.service);
  start_discovery_loops(a.service);
  start_discovery_loops(b.service);
  EXPECT_TRUE(wait_until([&] { return lists_online(b, "device-a") && lists_online(a, "device-b"); }));
}

TEST_F(LoopbackDiscovery, AFloodOfMadeUpIdsDoesNotLockOutADeviceThatStartsLater) {
  // A's clock stands still unless moved, so every made-up id stays present. The flood is handed
  // to A's datagram handler directly, from loopback sources, and its replies are never sent.
  testing_support::ManualClock clock;
  auto a = make("device-a", "127.0.0.1", {}, clock.function());
  ASSERT_TRUE(a.service);
  ASSERT_TRUE(start_discovery_loops(a.service));
  // Each call moves the clock by 1 ms, so no two flood entries share a stamp and their age order
  // is definite.
  auto fake = [&](const std::string& id, const boost::asio::ip::address& source) {
    DiscoveryMessage message{kDiscoveryAnnounce, id, "Phone", "android", "", 7891, 1700000000};
    (void)handle_discovery_datagram(*a.service, discovery_message_to_json(message), udp::endpoint(source, 40000));
    clock.advance(1ms);
  };
  auto live_size = [&] { return a.service->live_devices.read([](const LiveTable& t) { return t.size(); }); };
  // One address with more ids than the whole table holds.
  for (int i = 0; i < 4200; ++i) fake("one-" + std::to_string(i), make_address_v4("127.0.0.66"));
  EXPECT_LE(live_size(), kMaxLiveDevicesPerAddress);
  // Many addresses, each up to its bound, fill the table with present entries; the last ones
  // top it up after its last trimming, so that it is full when B starts.
  int sent = 0;
  // Reaching 4800 is not enough, since a trimming may just have left the table short; the loop
  // goes on until it is full.
  while (sent < 4800 || live_size() < kMaxLiveDevices) {
    const int address = sent / 16;
    fake("many-" + std::to_string(sent),
         make_address_v4("127.1." + std::to_string(address / 250) + "." + std::to_string(address % 250 + 1)));
    ++sent;
  }
  // The point of the test rests on this: with a free place left, B would get in without any entry
  // having to make room.
  ASSERT_EQ(live_size(), kMaxLiveDevices);
  // Makes B's stamp clearly newer than those of the flood.
  clock.advance(1s);

  auto b = make("device-b", "127.0.0.2", {"127.0.0.1"});
  ASSERT_TRUE(b.service);
  ASSERT_TRUE(start_discovery_loops(b.service));
  EXPECT_TRUE(wait_until([&] { return lists_online(a, "device-b"); }));
  EXPECT_LE(live_size(), kMaxLiveDevices);
}

TEST_F(LoopbackDiscovery, GoodbyeIsSentEightTimesToLiveDevicesDirectly) {
  // Without broadcast targets, whatever reaches the listener was sent because of the live table.
  auto a = make("device-a", "127.0.0.1", {});
  ASSERT_TRUE(a.service);
  boost::asio::io_context context;
  udp::socket listener(context, udp::endpoint(make_address_v4("127.0.0.3"), port_));
  Device peer;
  peer.device_id = "device-c";
  peer.ip = "127.0.0.3";
  Device unusable = peer;
  unusable.device_id = "device-d";
  unusable.ip = "0.0.0.0";
  // Entries are placed by hand, as no loop of A runs here. The second has the unspecified address,
  // which is no destination, and must not make the goodbye fail.
  a.service->live_devices.write([&](LiveTable& t) {
    t[peer.device_id] = peer;
    t[unusable.device_id] = unusable;
  });

  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(broadcast_offline_blocking(*a.service));
  // The goodbyes are spread out in time, not sent in one burst: 350 ms over the seven gaps between
  // eight sends is 50 ms each.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 350ms);

  // The datagrams already wait in the socket's buffer, since the send was blocking. Without this
  // mode receive_from would hang on an empty buffer; now it reports an error and wait_until polls
  // again, taking at most one datagram per pass.
  listener.non_blocking(true);
  int goodbyes = 0;
  std::array<char, 4096> buffer{};
  ASSERT_TRUE(wait_until([&] {
    boost::system::error_code ec;
    udp::endpoint from;
    std::size_t n = listener.receive_from(boost::asio::buffer(buffer), from, 0, ec);
    if (!ec) {
      auto message = discovery_message_from_json(std::string_view(buffer.data(), n));
      EXPECT_TRUE(message);
      if (message) {
        EXPECT_EQ(message->type, "device_offline");
        EXPECT_EQ(message->device_id, "device-a");
        EXPECT_EQ(message->ip, "127.0.0.1");
        EXPECT_EQ(message->port, 7891);
      }
      ++goodbyes;
    }
    return goodbyes == 8;
  }));
}

TEST_F(LoopbackDiscovery, CreationFailsWhenThePortIsHeldExclusively) {
  boost::asio::io_context context;
  // Bound before the service is created and without any option to share the address, so the
  // service's own bind on the same address and port has to fail.
  udp::socket holder(context, udp::endpoint(make_address_v4("127.0.0.4"), port_));
  DiscoveryOptions options;
  options.port = port_;
  options.bind_address = make_address_v4("127.0.0.4");
  auto created = create_discovery_service(runtime_.executor(), nullptr, "x", "x", 7891, options);
  ASSERT_FALSE(created);
  EXPECT_NE(created.error().text.find("in use"), std::string::npos) << created.error().text;
}

}  // namespace
}  // namespace skiff
