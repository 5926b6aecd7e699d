/*
 * Checks when a device counts as online, when two records describe the same machine, and how lists
 * of such records are merged or searched. Presence comes from the age of a time stamp, taken
 * against a given instant or the fixture's clock, so window edges can be tested exactly. Updating
 * a list matches records by id, whereas merging lists and finding an online device match by
 * address and kind, which lets a machine be followed when its id changes.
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

// Alias and favourite flag keep their defaults, and the port is the same throughout, so these
// tests say nothing about ports.
Device device(std::string id, std::string ip, bool online, std::int64_t last_seen, std::string kind = "desktop") {
  Device d;
  d.device_id = std::move(id);
  d.device_name = "Name of " + d.device_id;
  d.device_type = std::move(kind);
  d.ip = std::move(ip);
  d.port = 7891;
  d.last_seen = last_seen;
  d.is_online = online;
  return d;
}

// The window is 30 s for a desktop and 120 s for Android in any letter case, with the end
// excluded: 29.9 s is online, 30 s is not. A missing stamp means offline.
TEST(Presence, WindowBoundaries) {
  Instant now = Instant(10000s);
  struct Case {
    std::optional<MonoClock::duration> age;
    const char* kind;
    bool online;
  };
  Case cases[] = {{29900ms, "desktop", true},  {30s, "desktop", false},  {std::nullopt, "desktop", false},
                  {119999ms, "ANDROID", true}, {120s, "android", false}, {31s, "Android", true},
                  {0s, "desktop", true},       {-5s, "desktop", true}};
  for (const auto& c : cases) {
    std::optional<Instant> stamp;
    // An age of 29.9 s gives a stamp at 9970.1 s; an age of -5 s gives 10005 s, later than now,
    // which still counts as online.
    if (c.age) stamp = now - *c.age;
    EXPECT_EQ(is_present(stamp, c.kind, now), c.online)
        << c.kind << " " << (c.age ? std::chrono::duration_cast<std::chrono::milliseconds>(*c.age).count() : -1);
  }
}

class Snapshot : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse, so the context, clock and sink must
  // stay above the service made from them.
  boost::asio::io_context context_;
  ManualClock clock_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<DiscoveryService> service_ = testing_support::offline_service(context_.get_executor(), sink_, clock_);
};

// The stored online flags contradict the stamps on purpose: "fresh" is stored offline but listed
// online, and "stale" the other way round.
TEST_F(Snapshot, OnlineIsComputedFromTheStampsAndForgottenIdsAreLeftOut) {
  service_->live_devices.write([](LiveTable& t) {
    t["fresh"] = device("fresh", "192.168.1.2", false, 1);
    t["stale"] = device("stale", "192.168.1.3", true, 1);
    t["unstamped"] = device("unstamped", "192.168.1.4", true, 1);
    t["hidden"] = device("hidden", "192.168.1.5", true, 1);
  });
  service_->seen_at.write([&](InstantTable& t) {
    t["fresh"] = clock_.now() - 29900ms;
    t["stale"] = clock_.now() - 30s;
    // Stamped as of now, so only the forgotten set can be what keeps this device out of the list.
    t["hidden"] = clock_.now();
  });
  service_->forgotten_devices.write([](auto& s) { s.insert("hidden"); });
  auto list = list_discovered_devices(*service_);
  std::map<std::string, bool> online;
  for (const auto& d : list) online[d.device_id] = d.is_online;
  EXPECT_EQ(online, (std::map<std::string, bool>{{"fresh", true}, {"stale", false}, {"unstamped", false}}));
}

// Id, online state and time play no part. Addresses are compared as plain text, so a trailing
// space makes a difference and two empty ones match; "PC" and "desktop" are one kind.
TEST(SameDevice, ComparesAddressAndNormalisedKindOnly) {
  EXPECT_TRUE(same_device(device("a", "0.0.0.0", true, 1), device("b", "0.0.0.0", false, 2)));
  EXPECT_TRUE(same_device(device("a", "10.0.0.1", true, 1, "Android"), device("b", "10.0.0.1", true, 1, "android")));
  EXPECT_FALSE(same_device(device("a", "10.0.0.1", true, 1), device("a", "10.0.0.1 ", true, 1)));
  EXPECT_FALSE(same_device(device("a", "10.0.0.1", true, 1, "android"), device("a", "10.0.0.1", true, 1)));
  EXPECT_TRUE(same_device(device("a", "", true, 1, "desktop"), device("b", "", true, 1, "PC")));
}

// An online record beats an offline one whatever their times; in equal states the later last_seen
// wins, and a tie goes to the incoming record.
TEST(UpsertDevice, MergeRule) {
  struct Case {
    const char* what;
    Device stored;
    Device incoming;
    bool incoming_wins;
  };
  Case cases[] = {
      {"offline incoming into online stored", device("x", "10.0.0.1", true, 100), device("x", "10.0.0.2", false, 200),
       false},
      {"online beats offline before time is compared", device("x", "10.0.0.1", false, 200),
       device("x", "10.0.0.2", true, 100), true},
      {"equal state, newer incoming", device("x", "10.0.0.1", true, 100), device("x", "10.0.0.2", true, 101), true},
      {"equal state and time: incoming wins", device("x", "10.0.0.1", false, 100), device("x", "10.0.0.2", false, 100),
       true},
      {"equal state, older incoming", device("x", "10.0.0.1", true, 100), device("x", "10.0.0.2", true, 99), false},
      {"negative times compare signed", device("x", "10.0.0.1", true, -5), device("x", "10.0.0.2", true, -4), true},
  };
  for (auto c : cases) {
    c.incoming.alias = "incoming alias";
    c.incoming.is_favorite = true;
    // The unrelated first record shows that the update happens in place, at index 1, without
    // adding an entry.
    std::vector<Device> list{device("other", "10.9.9.9", true, 1), c.stored};
    upsert_device(list, c.incoming);
    ASSERT_EQ(list.size(), 2u) << c.what;
    const Device& merged = list[1];
    EXPECT_EQ(merged.ip, c.incoming_wins ? c.incoming.ip : c.stored.ip) << c.what;
    EXPECT_EQ(merged.last_seen, c.incoming_wins ? c.incoming.last_seen : c.stored.last_seen) << c.what;
    // The alias and favourite mark arrive even when the incoming record loses: an offline one at
    // time 200 leaves the stored address and time 100 alone, yet still fills the empty alias.
    EXPECT_EQ(merged.alias, std::optional<std::string>("incoming alias")) << c.what;
    EXPECT_TRUE(merged.is_favorite) << c.what;
  }
}

TEST(UpsertDevice, StoredAliasIsKeptAndUnknownIdsAreAppended) {
  auto stored = device("x", "10.0.0.1", false, 1);
  stored.alias = "mine";
  std::vector<Device> list{stored};
  auto incoming = device("x", "10.0.0.2", true, 2);
  incoming.alias = "theirs";
  upsert_device(list, incoming);
  EXPECT_EQ(list[0].alias, std::optional<std::string>("mine"));
  EXPECT_EQ(list[0].ip, "10.0.0.2");
  EXPECT_FALSE(list[0].is_favorite);
  // This record shares address and kind with the updated "x" but is appended, since only the id is
  // matched here.
  upsert_device(list, device("y", "10.0.0.2", true, 2));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].device_id, "y");
}

TEST(MergeDeviceList, SameMachineUnderAnotherIdMergesAtTheFirstPlace) {
  auto a = device("A", "10.0.0.1", false, 10);
  auto b = device("B", "10.0.0.1", true, 5);
  auto c = device("C", "10.0.0.3", true, 1);
  // "B" wins although older, 5 against 10, because it is online, and it takes the place "A" held.
  // With both offline, as below, time decides and "A" stays.
  auto merged = merge_device_list({a, b, c});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].device_id, "B") << "the online record wins and brings its id";
  EXPECT_EQ(merged[1].device_id, "C");

  auto older = device("B", "10.0.0.1", false, 5);
  merged = merge_device_list({a, older, c});
  EXPECT_EQ(merged[0].device_id, "A");

  auto twice = merge_device_list({device("A", "10.0.0.1", true, 1), device("A", "10.0.0.1", true, 2)});
  EXPECT_EQ(twice.size(), 2u) << "records with the same id are never merged here";

  // Given two lists, records are matched across them too; the later time, 9 against 1, keeps "N".
  auto start = merge_device_list({device("N", "10.0.0.7", true, 9)}, {device("S", "10.0.0.7", true, 1)});
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].device_id, "N");
}

TEST(ResolveOnlineDevice, FindsTheFreshestRecordOfTheSameMachine) {
  std::vector<Device> live{device("new-id", "10.0.0.1", true, 50), device("elsewhere", "10.0.0.2", true, 90)};
  std::vector<Device> saved{device("old-id", "10.0.0.1", false, 10)};
  // The old id is found only among the saved records, whose address and kind then lead to
  // "new-id". "elsewhere" is fresher, 90 against 50, but has another address.
  auto found = resolve_online_device("old-id", live, saved);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->device_id, "new-id");

  std::vector<Device> twins{device("t1", "10.0.0.1", true, 50), device("t2", "10.0.0.1", true, 50),
                            device("t0", "10.0.0.1", true, 49)};
  // "t0" is itself online at 49, yet a fresher record of the same machine is preferred.
  EXPECT_EQ(resolve_online_device("t0", twins, {})->device_id, "t2") << "the later one wins a tie";

  std::vector<Device> offline{device("new-id", "10.0.0.1", false, 50)};
  EXPECT_FALSE(resolve_online_device("old-id", offline, saved)) << "nothing online";
  EXPECT_FALSE(resolve_online_device("nobody", live, saved));

  std::vector<Device> kinds{device("p", "10.0.0.1", true, 70, "android")};
  EXPECT_FALSE(resolve_online_device("old-id", kinds, saved)) << "another kind is another machine";
}

}  // namespace
}  // namespace skiff
