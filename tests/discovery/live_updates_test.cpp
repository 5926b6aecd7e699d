/*
 * Checks how probe results and user actions change the live table, the table of last-heard stamps
 * and the stream of events. The tests call the update functions directly on an offline service,
 * then read both tables back and count events in the sink. Time moves only when a test advances
 * the clock, so stamps can be compared for equality.
 */
#include <gtest/gtest.h>

#include "discovery/device_lists.h"
#include "discovery/live_updates.h"
#include "discovery_fixture.h"

namespace skiff {
namespace {

using namespace std::chrono_literals;
using testing_support::ManualClock;
using testing_support::RecordingSink;

Device probed(std::string id, std::string kind = "desktop") {
  Device d;
  d.device_id = std::move(id);
  d.device_name = "Peer";
  d.device_type = std::move(kind);
  d.ip = "192.168.1.5";
  d.port = 7891;
  d.last_seen = 1700000000;
  d.is_online = true;
  return d;
}

class LiveUpdates : public ::testing::Test {
 protected:
  std::optional<Device> live(const std::string& id) {
    return service_->live_devices.read([&](const LiveTable& t) -> std::optional<Device> {
      auto it = t.find(id);
      if (it == t.end()) return std::nullopt;
      return it->second;
    });
  }
  std::optional<Instant> seen(const std::string& id) {
    return service_->seen_at.read([&](const InstantTable& t) -> std::optional<Instant> {
      auto it = t.find(id);
      if (it == t.end()) return std::nullopt;
      return it->second;
    });
  }

  // The service takes the executor, the sink and a clock function that points at clock_, so these
  // members are declared first and outlive it. The context is never run.
  boost::asio::io_context context_;
  ManualClock clock_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<DiscoveryService> service_ = testing_support::offline_service(context_.get_executor(), sink_, clock_);
};

TEST_F(LiveUpdates, UpsertEmitsOnlyForNewChangedOrReturningDevices) {
  upsert_discovered_device(*service_, probed("p"));
  EXPECT_EQ(sink_->count(), 1u);
  EXPECT_EQ(seen("p"), clock_.now());

  clock_.advance(5s);
  auto later = probed("p");
  later.last_seen += 10;
  later.alias = "ignored for the comparison";
  upsert_discovered_device(*service_, later);
  EXPECT_EQ(sink_->count(), 1u) << "last_seen and alias alone are no change";
  EXPECT_EQ(seen("p"), clock_.now()) << "restamped";
  EXPECT_EQ(live("p")->alias, std::optional<std::string>("ignored for the comparison")) << "replaced whole";

  // Written past the update functions, so the change itself emits nothing and the next event
  // belongs to the upsert alone.
  service_->live_devices.write([](LiveTable& t) { t["p"].is_online = false; });
  upsert_discovered_device(*service_, probed("p"));
  EXPECT_EQ(sink_->count(), 2u) << "an offline entry coming back";

  auto renamed = probed("p");
  renamed.device_name = "Renamed";
  upsert_discovered_device(*service_, renamed);
  EXPECT_EQ(sink_->count(), 3u);
}

TEST_F(LiveUpdates, UpsertNormalisesTheKindBeforeComparing) {
  upsert_discovered_device(*service_, probed("phone", "android"));
  // Differs from the stored kind in letter case only. Compared before normalising, it would count
  // as a change and emit a second event.
  upsert_discovered_device(*service_, probed("phone", "Android"));
  EXPECT_EQ(live("phone")->device_type, "android");
  EXPECT_EQ(sink_->count(), 1u);
}

TEST_F(LiveUpdates, UpsertOfAForgottenIdChangesNothing) {
  forget_device(*service_, "p");
  upsert_discovered_device(*service_, probed("p"));
  EXPECT_FALSE(live("p"));
  EXPECT_FALSE(seen("p"));
  EXPECT_EQ(sink_->count(), 0u);
}

TEST_F(LiveUpdates, MarkUnreachableBoundaries) {
  Instant start = clock_.now();
  mark_device_unreachable(*service_, "nobody", start);
  EXPECT_EQ(sink_->count(), 0u) << "neither stamp nor entry";

  // Puts an entry in the table without a stamp, which an upsert would have set. It still goes
  // offline with one event, and last_seen keeps its old value.
  service_->live_devices.write([](LiveTable& t) { t["unstamped"] = probed("unstamped"); });
  mark_device_unreachable(*service_, "unstamped", start);
  EXPECT_FALSE(live("unstamped")->is_online);
  EXPECT_EQ(live("unstamped")->last_seen, 1700000000);
  EXPECT_EQ(sink_->count(), 1u);

  upsert_discovered_device(*service_, probed("exact"));  // stamped at `start`
  mark_device_unreachable(*service_, "exact", start);
  EXPECT_FALSE(seen("exact")) << "a stamp equal to the probe start is not later";
  EXPECT_FALSE(live("exact")->is_online);
  // One event from the first entry, one for the upsert of "exact" and one for marking it offline.
  EXPECT_EQ(sink_->count(), 3u);

  // The device is now heard 500 ms after the probe began. That news is fresher than the probe's
  // failure, so stamp, presence and event count must stay as they are.
  clock_.advance(500ms);
  upsert_discovered_device(*service_, probed("heard"));
  std::size_t before = sink_->count();
  mark_device_unreachable(*service_, "heard", start);
  EXPECT_TRUE(seen("heard"));
  EXPECT_TRUE(live("heard")->is_online);
  EXPECT_EQ(sink_->count(), before);
}

TEST_F(LiveUpdates, ProbeStampsAgeOutAtTwoMinutes) {
  Instant now = clock_.now();
  // The limit is inclusive: exactly 120 s is purged and 119.9 s is kept. A stamp ahead of now is
  // kept too.
  InstantTable table{{"old", now - 120s}, {"young", now - 119900ms}, {"future", now + 1s}};
  purge_stale_probes(table, now);
  EXPECT_FALSE(table.contains("old"));
  EXPECT_TRUE(table.contains("young"));
  EXPECT_TRUE(table.contains("future"));
}

TEST_F(LiveUpdates, ProbesRespectTheLiveTableCap) {
  service_->options.max_live_devices = 2;
  upsert_discovered_device(*service_, probed("a"));
  upsert_discovered_device(*service_, probed("b"));
  // "a" and "b" share one stamp, and "c" is a second newer. Either of the older two may go, so the
  // test checks the newcomer and the size, not which entry left.
  clock_.advance(1s);
  upsert_discovered_device(*service_, probed("c"));
  EXPECT_TRUE(live("c")) << "the least recently heard entry makes room, present or not";
  EXPECT_TRUE(seen("c"));
  EXPECT_LE(service_->live_devices.read([](const LiveTable& t) { return t.size(); }), 2u);
}

TEST_F(LiveUpdates, ToggleFavoriteOnlyTouchesLiveEntries) {
  toggle_live_favorite(*service_, "absent");
  EXPECT_FALSE(live("absent"));
  upsert_discovered_device(*service_, probed("p"));
  toggle_live_favorite(*service_, "p");
  auto d = live("p");
  EXPECT_TRUE(d->is_favorite);
  // With the flag put back the record must equal the original, which shows that the toggle changed
  // no other field.
  d->is_favorite = false;
  EXPECT_EQ(*d, probed("p"));
}

}  // namespace
}  // namespace skiff
