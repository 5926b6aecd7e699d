#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "discovery/device_lists.h"
#include "discovery/live_updates.h"
#include "discovery/reachability.h"
#include "discovery_fixture.h"
#include "http_responder.h"

namespace skiff {
namespace {

using namespace std::chrono_literals;
using testing_support::HttpResponder;
using testing_support::ManualClock;
using testing_support::RecordingSink;

// The alias, the favourite mark and the odd last_seen of 5 are there to be recognised later: a
// test can tell which fields survived a probe and which came from the health reply.
Device saved(std::string id, std::string ip = "192.168.1.5", std::uint16_t port = 7891, std::string kind = "desktop") {
  Device d;
  d.device_id = std::move(id);
  d.device_name = "Saved";
  d.device_type = std::move(kind);
  d.ip = std::move(ip);
  d.port = port;
  d.last_seen = 5;
  d.alias = "my alias";
  d.is_favorite = true;
  return d;
}

// The record a successful probe or announcement stores.
Device heard(std::string id, std::string ip, std::uint16_t port) {
  Device d = saved(std::move(id), std::move(ip), port);
  d.is_online = true;
  return d;
}

// Content-Length is the byte count of the serialized body, so the client gets a complete reply.
// The stalling replies further down announce 400 bytes and send one.
std::string health_reply(const DeviceHealth& health) {
  std::string body = device_health_to_json(health);
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class Reachability : public ::testing::Test {
 protected:
  // Keeps the order of the targets, so a comparison with a list also checks the order of
  // selection.
  std::vector<std::string> ids(const std::vector<ProbeTarget>& targets) {
    std::vector<std::string> out;
    for (const auto& t : targets) out.push_back(t.device.device_id);
    return out;
  }
  // Writes an instant in the past of the manual clock; a later advance() makes the stamp older
  // still.
  void stamp(detail::Guarded<InstantTable>& table, const std::string& id, MonoClock::duration ago) {
    table.write([&](InstantTable& t) { t[id] = clock_.now() - ago; });
  }
  bool has(const detail::Guarded<InstantTable>& table, const std::string& id) {
    return table.read([&](const InstantTable& t) { return t.contains(id); });
  }
  // Copies the record out of the guarded table, so the result stays valid whatever happens to the
  // table afterwards. A missing id gives nullopt, so a test must expect the entry to exist before
  // it dereferences the result.
  std::optional<Device> live(const std::string& id) {
    return service_->live_devices.read([&](const LiveTable& t) -> std::optional<Device> {
      auto it = t.find(id);
      if (it == t.end()) return std::nullopt;
      return it->second;
    });
  }
  void refresh(std::vector<Device> devices, bool force) {
    auto future = boost::asio::co_spawn(context_, refresh_device_reachability(service_, std::move(devices), force),
                                        boost::asio::use_future);
    // The order matters: the coroutine runs on this thread, so waiting on the future before run()
    // would block forever. restart() is needed because run() leaves the context stopped and a
    // second refresh would return at once. get() rethrows what the coroutine threw.
    context_.run();
    context_.restart();
    future.get();
  }

  boost::asio::io_context context_;
  ManualClock clock_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<DiscoveryService> service_ = testing_support::offline_service(context_.get_executor(), sink_, clock_);
};

// Both limits are inclusive: an offline mark is purged at exactly 1 s and kept at 999 ms, a probe
// stamp is purged at 120 s and kept at 119 s. The purge must not depend on there being devices to
// look at.
TEST_F(Reachability, EmptyListStillPurges) {
  stamp(service_->offline_at, "gone", 1s);
  stamp(service_->offline_at, "recent", 999ms);
  stamp(service_->probed_at, "old", 120s);
  stamp(service_->probed_at, "young", 119s);
  EXPECT_TRUE(select_probe_targets(*service_, {}, true, clock_.now()).empty());
  EXPECT_FALSE(has(service_->offline_at, "gone"));
  EXPECT_TRUE(has(service_->offline_at, "recent"));
  EXPECT_FALSE(has(service_->probed_at, "old"));
  EXPECT_TRUE(has(service_->probed_at, "young"));
}

TEST_F(Reachability, WhichDevicesAreProbed) {
  forget_device(*service_, "forgotten");
  // Half a second is inside the 1 s life of a goodbye mark, so the mark outlives the purge and
  // blocks the probe.
  stamp(service_->offline_at, "said-goodbye", 500ms);
  std::vector<Device> devices{saved("own-device"),
                              saved("forgotten"),
                              saved("said-goodbye"),
                              saved("empty-ip", ""),
                              saved("blank-ip", "   "),
                              saved("zero-ip", "0.0.0.0"),
                              saved("zero-port", "192.168.1.5", 0),
                              saved("leading-blank", " 192.168.1.5"),
                              saved("host-name", "peer.local"),
                              saved("never-heard"),
                              saved("never-heard", "192.168.1.9"),
                              saved("v6", "fe80::1")};
  Instant start = clock_.now();
  // force is on, so no entry can be missing because of its age; each drop comes from the id, the
  // goodbye mark or the address. Addresses are not trimmed or resolved: a leading blank and a host
  // name are both refused.
  auto targets = select_probe_targets(*service_, devices, true, start);
  EXPECT_EQ(ids(targets), (std::vector<std::string>{"never-heard", "v6"}));
  EXPECT_EQ(targets[0].device.ip, "192.168.1.5") << "the first occurrence is probed";
  EXPECT_EQ(targets[0].started_at, start);
  EXPECT_TRUE(has(service_->probed_at, "never-heard"));
  EXPECT_FALSE(has(service_->probed_at, "zero-port")) << "skipped devices keep no stamp";
}

// A desktop is due once it was last heard 3 s ago, an android device after 5 s, and a probe less
// than 3 s old holds back the next one. force overrides all of these. An android device heard 4 s
// ago can therefore be probed by force, but it is still within its 5 s, so a failure must not take
// it offline.
TEST_F(Reachability, DueAndThrottleRules) {
  struct Case {
    const char* what;
    std::string kind;
    // nullopt leaves the table without a stamp, which stands for never heard or never probed.
    std::optional<MonoClock::duration> heard_ago;
    std::optional<MonoClock::duration> probed_ago;
    bool force;
    bool probed;
    bool offline_on_failure;
  };
  Case cases[] = {
      {"desktop heard 2 s ago, unforced", "desktop", 2s, std::nullopt, false, false, true},
      {"desktop heard 2 s ago, forced", "desktop", 2s, std::nullopt, true, true, true},
      {"desktop heard exactly 3 s ago", "desktop", 3s, std::nullopt, false, true, true},
      {"desktop heard 2.999 s ago", "desktop", 2999ms, std::nullopt, false, false, true},
      {"probed 1 s ago, unforced", "desktop", std::nullopt, 1s, false, false, true},
      {"probed 1 s ago, forced", "desktop", std::nullopt, 1s, true, true, true},
      {"probed exactly 3 s ago", "desktop", std::nullopt, 3s, false, true, true},
      {"android heard 4 s ago, unforced", "android", 4s, std::nullopt, false, false, false},
      {"android heard 4 s ago, forced: grace", "Android", 4s, std::nullopt, true, true, false},
      {"android heard 5 s ago: due, no grace", "android", 5s, std::nullopt, false, true, true},
      {"android never heard", "android", std::nullopt, std::nullopt, false, true, true},
  };
  for (const auto& c : cases) {
    // Every row uses the id "p", and a selection stamps probed_at itself, so a stamp left from one
    // row would throttle the next.
    service_->seen_at.write([](InstantTable& t) { t.clear(); });
    service_->probed_at.write([](InstantTable& t) { t.clear(); });
    if (c.heard_ago) stamp(service_->seen_at, "p", *c.heard_ago);
    if (c.probed_ago) stamp(service_->probed_at, "p", *c.probed_ago);
    auto targets = select_probe_targets(*service_, {saved("p", "192.168.1.5", 7891, c.kind)}, c.force, clock_.now());
    ASSERT_EQ(targets.size(), c.probed ? 1u : 0u) << c.what;
    if (c.probed) {
      EXPECT_EQ(targets[0].offline_on_failure, c.offline_on_failure) << c.what;
    }
  }
}

TEST_F(Reachability, AnsweringDeviceIsRecordedOnlineWithItsHealth) {
  HttpResponder responder({{health_reply({"peer-1", "Healthy Name", "Android", 9000, 1700000123})}});
  // Unforced is enough here, since the device has neither been heard nor probed. Name, type, port
  // and time come from the health reply, the ip is the one probed, and the alias and favourite
  // mark stay those of the saved record.
  refresh({saved("peer-1", "127.0.0.1", responder.port())}, false);
  auto device = live("peer-1");
  ASSERT_TRUE(device);
  EXPECT_TRUE(device->is_online);
  EXPECT_EQ(device->device_name, "Healthy Name");
  EXPECT_EQ(device->device_type, "android");
  EXPECT_EQ(device->port, 9000);
  EXPECT_EQ(device->last_seen, 1700000123);
  EXPECT_EQ(device->ip, "127.0.0.1");
  EXPECT_EQ(device->alias, std::optional<std::string>("my alias"));
  EXPECT_TRUE(device->is_favorite);
  EXPECT_TRUE(has(service_->seen_at, "peer-1"));
  EXPECT_EQ(sink_->count(), 1u);
}

TEST_F(Reachability, SilentDeviceIsMarkedUnreachable) {
  // The responder lives just long enough to lend its port number; after the block the probe finds
  // no answer there.
  std::uint16_t port;
  {
    HttpResponder gone(HttpResponder::Script{});
    port = gone.port();
  }
  upsert_discovered_device(*service_, heard("peer-1", "127.0.0.1", port));
  // Ten seconds take the device past the 3 s limit, so the unforced refresh does probe it.
  clock_.advance(10s);
  refresh({saved("peer-1", "127.0.0.1", port)}, false);
  EXPECT_FALSE(live("peer-1")->is_online);
  EXPECT_FALSE(has(service_->seen_at, "peer-1"));
  // One event for the first announcement and one for going offline.
  EXPECT_EQ(sink_->count(), 2u);
}

TEST_F(Reachability, AddressAnsweringForAnotherDeviceMovesTheEntry) {
  HttpResponder responder({{health_reply({"newcomer", "New", "desktop", 7891, 1700000200})}});
  upsert_discovered_device(*service_, heard("peer-1", "127.0.0.1", responder.port()));
  clock_.advance(10s);
  // The probe of peer-1 is answered under another id. That is no sign of life from peer-1, and the
  // newcomer must not inherit the alias or favourite mark that the user gave to peer-1.
  refresh({saved("peer-1", "127.0.0.1", responder.port())}, false);
  EXPECT_FALSE(live("peer-1")->is_online);
  auto other = live("newcomer");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->is_online);
  EXPECT_EQ(other->ip, "127.0.0.1");
  EXPECT_FALSE(other->alias);
  EXPECT_FALSE(other->is_favorite);
}

TEST_F(Reachability, HealthWithAnInvalidIdCountsAsNoAnswer) {
  HttpResponder responder({{health_reply({"bad id/..", "Evil", "desktop", 7891, 1})}});
  refresh({saved("peer-1", "127.0.0.1", responder.port())}, true);
  EXPECT_FALSE(live("bad id/.."));
  // The table stays empty: the bad id is not stored, and a failed probe does not create an offline
  // entry for peer-1.
  EXPECT_EQ(service_->live_devices.read([](const LiveTable& t) { return t.size(); }), 0u);
}

TEST_F(Reachability, DeviceHeardWhileItsProbeRunsStaysOnline) {
  HttpResponder stalling({{"HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n{"}, true});
  upsert_discovered_device(*service_, heard("peer-1", "127.0.0.1", stalling.port()));
  clock_.advance(10s);
  // The announcement lands while the probe waits for its deadline.
  std::thread announcer([&] {
    // Waiting for the request guarantees that the probe has already started. The clock then moves
    // 100 ms, so the new seen_at stamp is later than the start of the probe, whose failure must
    // not override it.
    testing_support::wait_until([&] { return !stalling.requests().empty(); });
    clock_.advance(100ms);
    upsert_discovered_device(*service_, heard("peer-1", "127.0.0.1", stalling.port()));
  });
  refresh({saved("peer-1", "127.0.0.1", stalling.port())}, true);
  // The announcer still reads the responder's requests and port, so it is joined before the
  // responder is stopped.
  announcer.join();
  stalling.stop();
  EXPECT_TRUE(live("peer-1")->is_online);
  EXPECT_TRUE(has(service_->seen_at, "peer-1"));
}

TEST_F(Reachability, ProbesRunAtOnce) {
  std::vector<std::unique_ptr<HttpResponder>> stalling;
  std::vector<Device> devices;
  for (int i = 0; i < 4; ++i) {
    stalling.push_back(std::make_unique<HttpResponder>(
        HttpResponder::Script{{"HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n{"}, true}));
    devices.push_back(saved("peer-" + std::to_string(i), "127.0.0.1", stalling.back()->port()));
  }
  // Measured in real time, since the manual clock stands still here. The 3 s bound leaves slack
  // above a single 1.2 s deadline and is still well below the sequential total.
  auto started = std::chrono::steady_clock::now();
  refresh(devices, true);
  // Four probes of 1.2 s each in a row would take 4.8 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

}  // namespace
}  // namespace skiff
