/*
 * Checks how incoming discovery datagrams change the service. Each test hands bytes and a made-up
 * source endpoint straight to handle_discovery_datagram, so no socket takes part, and then looks
 * at the live table, the returned pause and reply_to, and the events in the sink. An announcement
 * stores a record and a seen_at stamp, which decides whether later ones emit or get a reply; a
 * goodbye removes that stamp and leaves a mark in offline_at. Tests that depend on time move the
 * shared manual clock between datagrams. The later tests cover the limits on how many live entries
 * and goodbye marks are kept.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "discovery/device_lists.h"
#include "discovery/receive_loop.h"
#include "discovery_fixture.h"

namespace skiff {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using testing_support::ManualClock;
using testing_support::RecordingSink;

// The default ip equals the default source address of feed(), so a test about addresses has to
// change one of the two.
DiscoveryMessage announce(std::string id, std::string name = "Peer", std::string ip = "192.168.1.5",
                          std::uint16_t port = 7891, std::string kind = "desktop") {
  return DiscoveryMessage{kDiscoveryAnnounce, std::move(id), std::move(name), std::move(kind),
                          std::move(ip),      port,          1700000000};
}

DiscoveryMessage goodbye(std::string id, std::int64_t timestamp = 1700000100) {
  return DiscoveryMessage{kDiscoveryOffline, std::move(id), "Peer", "desktop", "192.168.1.5", 7891, timestamp};
}

class ReceiveRules : public ::testing::Test {
 protected:
  // Goes through the JSON text, so the parser and its checks run as they would for a real
  // datagram.
  DatagramOutcome feed(const DiscoveryMessage& message, const std::string& from = "192.168.1.5",
                       std::uint16_t from_port = 50123) {
    return feed_bytes(discovery_message_to_json(message), from, from_port);
  }
  DatagramOutcome feed_bytes(const std::string& bytes, const std::string& from = "192.168.1.5",
                             std::uint16_t from_port = 50123) {
    return handle_discovery_datagram(*service_, bytes, udp::endpoint(make_address(from), from_port));
  }
  std::optional<Device> live(const std::string& id) {
    return service_->live_devices.read([&](const LiveTable& t) -> std::optional<Device> {
      auto it = t.find(id);
      if (it == t.end()) return std::nullopt;
      return it->second;
    });
  }
  bool has(const detail::Guarded<InstantTable>& table, const std::string& id) {
    return table.read([&](const InstantTable& t) { return t.contains(id); });
  }
  // Asks the listing rather than the raw table, because a peer that has been quiet too long is
  // offline there. An id that is not listed also gives false, so a false result alone does not
  // show that the entry exists.
  bool online(const std::string& id) {
    for (const auto& d : list_discovered_devices(*service_)) {
      if (d.device_id == id) return d.is_online;
    }
    return false;
  }

  boost::asio::io_context context_;
  ManualClock clock_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<DiscoveryService> service_ = testing_support::offline_service(context_.get_executor(), sink_, clock_);
};

TEST_F(ReceiveRules, AnnouncementIsStoredUnderItsSourceAddressAndAnswered) {
  auto outcome = feed(announce("peer-1", "Peer", "10.0.0.9"));
  auto device = live("peer-1");
  ASSERT_TRUE(device);
  EXPECT_EQ(device->ip, "192.168.1.5");
  EXPECT_EQ(device->device_name, "Peer");
  EXPECT_EQ(device->port, 7891);
  EXPECT_EQ(device->last_seen, 1700000000);
  EXPECT_TRUE(device->is_online);
  EXPECT_FALSE(device->alias);
  EXPECT_TRUE(outcome.pause);
  ASSERT_TRUE(outcome.reply_to);
  // The reply goes to port 7890 at the source address, neither to the sending port 50123 nor to
  // the announced port 7891.
  EXPECT_EQ(*outcome.reply_to, udp::endpoint(make_address("192.168.1.5"), 7890));
  ASSERT_EQ(sink_->count(), 1u);
  EXPECT_EQ(sink_->events()[0], (std::pair<std::string, std::string>{"devices-changed", "null"}));
}

TEST_F(ReceiveRules, UnspecifiedSourceFallsBackToTheMessageAddress) {
  feed(announce("peer-1", "Peer", "10.0.0.9"), "0.0.0.0");
  feed(announce("peer-2", "Peer", ""), "0.0.0.0");
  EXPECT_EQ(live("peer-1")->ip, "10.0.0.9");
  EXPECT_EQ(live("peer-2")->ip, "0.0.0.0");
  EXPECT_EQ(choose_peer_ip(" 10.0.0.9", udp::endpoint(make_address("::"), 1)), " 10.0.0.9");
}

TEST_F(ReceiveRules, SteadyAnnouncementsEmitAndReplyOnlyWhenDue) {
  EXPECT_TRUE(feed(announce("peer-1")).reply_to);
  EXPECT_EQ(sink_->count(), 1u);
  clock_.advance(1s);
  auto second = announce("peer-1");
  second.timestamp += 1;  // a newer timestamp alone is no change
  EXPECT_FALSE(feed(second).reply_to);
  // The interval runs from the previous announcement, not from the last reply. At this point the
  // last reply is 2.999 s old, yet none is due, because the announcement before this one came
  // 1.999 s ago.
  clock_.advance(1999ms);
  EXPECT_FALSE(feed(announce("peer-1")).reply_to) << "1.999 s since the last one";
  clock_.advance(2s);
  EXPECT_TRUE(feed(announce("peer-1")).reply_to) << "2 s since the last one";
  EXPECT_EQ(sink_->count(), 1u);

  // The same rule holds for events: the age is counted from the announcement before. A peer that
  // returns after 30 s counts as a change even though its fields are the same.
  clock_.advance(29999ms);
  feed(announce("peer-1"));
  EXPECT_EQ(sink_->count(), 1u) << "29.999 s is still fresh";
  clock_.advance(30s);
  feed(announce("peer-1"));
  EXPECT_EQ(sink_->count(), 2u) << "exactly 30 s is stale";
}

// An android peer emits again after 120 s of silence, not after the 30 s of a desktop. The type is
// stored in lower case, so "Android" gets the longer limit as well.
TEST_F(ReceiveRules, AndroidPeersStayFreshForTwoMinutes) {
  feed(announce("phone", "Phone", "192.168.1.7", 7891, "Android"));
  EXPECT_EQ(live("phone")->device_type, "android");
  clock_.advance(119s);
  feed(announce("phone", "Phone", "192.168.1.7", 7891, "Android"));
  EXPECT_EQ(sink_->count(), 1u);
  clock_.advance(120s);
  feed(announce("phone", "Phone", "192.168.1.7", 7891, "Android"));
  EXPECT_EQ(sink_->count(), 2u);
}

TEST_F(ReceiveRules, ChangedNameAddressOrPortEmitsAtOnce) {
  feed(announce("peer-1"));
  struct Case {
    const char* what;
    DiscoveryMessage message;
    std::string from;
  };
  // Each row keeps the changes of the rows before it and alters one more field, so each event can
  // be traced to that field. The steps of 100 ms keep the peer far from stale.
  Case cases[] = {{"name", announce("peer-1", "Renamed"), "192.168.1.5"},
                  {"port", announce("peer-1", "Renamed", "192.168.1.5", 9000), "192.168.1.5"},
                  {"address", announce("peer-1", "Renamed", "192.168.1.5", 9000), "192.168.1.6"},
                  {"kind", announce("peer-1", "Renamed", "192.168.1.5", 9000, "android"), "192.168.1.6"}};
  // Starts at the event of the first announcement; each row must add exactly one.
  std::size_t expected = 1;
  for (const auto& c : cases) {
    clock_.advance(100ms);
    feed(c.message, c.from);
    EXPECT_EQ(sink_->count(), ++expected) << c.what;
  }
}

TEST_F(ReceiveRules, StoredFieldsAreTakenAsReceived) {
  // An empty name and port 0 are accepted here, although a probe would later skip a device with
  // port 0.
  feed(announce("peer-1", "", "192.168.1.5", 0));
  auto device = live("peer-1");
  ASSERT_TRUE(device);
  EXPECT_EQ(device->device_name, "");
  EXPECT_EQ(device->port, 0);
  // An announcement replaces the whole record: a live favourite mark is not carried over.
  toggle_live_favorite(*service_, "peer-1");
  EXPECT_TRUE(live("peer-1")->is_favorite);
  feed(announce("peer-1", "", "192.168.1.5", 0));
  EXPECT_FALSE(live("peer-1")->is_favorite);
}

TEST_F(ReceiveRules, GoodbyeOfAnUnknownIdOnlySetsItsMark) {
  auto outcome = feed(goodbye("stranger"));
  EXPECT_FALSE(outcome.pause);
  EXPECT_FALSE(outcome.reply_to);
  EXPECT_TRUE(has(service_->offline_at, "stranger"));
  EXPECT_FALSE(live("stranger"));
  EXPECT_EQ(sink_->count(), 0u);
}

TEST_F(ReceiveRules, GoodbyeTakesAnOnlinePeerOfflineAndHoldsOffItsAnnouncementsForOneSecond) {
  feed(announce("peer-1"));
  // The probe stamp is planted by hand to show that a goodbye clears it along with the seen_at
  // stamp.
  service_->probed_at.write([&](InstantTable& t) { t["peer-1"] = clock_.now(); });
  auto outcome = feed(goodbye("peer-1", 1700000555));
  EXPECT_FALSE(outcome.pause);
  auto device = live("peer-1");
  ASSERT_TRUE(device);
  EXPECT_FALSE(device->is_online);
  // The goodbye's own timestamp becomes last_seen, replacing that of the announcement.
  EXPECT_EQ(device->last_seen, 1700000555);
  EXPECT_FALSE(has(service_->seen_at, "peer-1"));
  EXPECT_FALSE(has(service_->probed_at, "peer-1"));
  EXPECT_FALSE(online("peer-1"));
  EXPECT_EQ(sink_->count(), 2u);

  clock_.advance(900ms);
  outcome = feed(announce("peer-1"));
  EXPECT_FALSE(outcome.pause) << "ignored announcements are followed by the next receive at once";
  EXPECT_FALSE(outcome.reply_to);
  EXPECT_FALSE(live("peer-1")->is_online);
  EXPECT_EQ(sink_->count(), 2u);

  // 900 ms and 100 ms make exactly 1 s, where the hold ends. The peer gets a reply although its
  // first announcement is just 1 s old, less than the 2 s interval, because the goodbye removed
  // its stamp.
  clock_.advance(100ms);
  outcome = feed(announce("peer-1"));
  EXPECT_TRUE(outcome.reply_to);
  EXPECT_TRUE(online("peer-1"));
  EXPECT_EQ(sink_->count(), 3u);
  EXPECT_FALSE(has(service_->offline_at, "peer-1"));
}

TEST_F(ReceiveRules, SecondGoodbyeOfAnOfflinePeerEmitsNothing) {
  feed(announce("peer-1"));
  feed(goodbye("peer-1"));
  feed(goodbye("peer-1"));
  // One event for the announcement and one for the first goodbye; the second changes nothing that
  // a listener could see.
  EXPECT_EQ(sink_->count(), 2u);
}

// Datagrams from the own id or a forgotten one let the next receive follow at once, while
// malformed ones ask for a pause. None of them may store a device, leave a goodbye mark, earn a
// reply or emit an event.
TEST_F(ReceiveRules, DroppedDatagramsAndWhatFollowsThem) {
  forget_device(*service_, "gone");
  std::string too_long_id(129, 'a');
  struct Case {
    const char* what;
    std::string bytes;
    bool pause;
  };
  auto other_type = announce("peer-1");
  other_type.type = "Device_Announce";
  auto bad_id = [](std::string id) { return discovery_message_to_json(announce(std::move(id))); };
  // Port 70000 has to be refused, not wrapped: cut to 16 bits it would become 4464. The non-ASCII
  // id is written as two literals because the "e" after the escape is a hex digit and would be
  // read as part of it.
  Case cases[] = {
      {"own id", discovery_message_to_json(announce("own-device")), false},
      {"forgotten announce", discovery_message_to_json(announce("gone")), false},
      {"forgotten goodbye", discovery_message_to_json(goodbye("gone")), false},
      {"type in other letter case", discovery_message_to_json(other_type), true},
      {"not JSON", "hello", true},
      {"missing field", R"({"type":"device_announce","device_id":"x"})", true},
      {"port out of range",
       R"({"type":"device_announce","device_id":"x","device_name":"n","device_type":"desktop","ip":"1.2.3.4","port":70000,"timestamp":1})",
       true},
      {"trailing bytes", discovery_message_to_json(announce("peer-1")) + "x", true},
      {"empty id", bad_id(""), true},
      {"id of 129 bytes", bad_id(too_long_id), true},
      {"id with a blank", bad_id("peer 1"), true},
      {"id with a slash", bad_id("../peer"), true},
      {"id with non-ASCII letters",
       bad_id("p\xC3\xA9"
              "er"),
       true},
  };
  for (const auto& c : cases) {
    auto outcome = feed_bytes(c.bytes);
    EXPECT_EQ(outcome.pause, c.pause) << c.what;
    EXPECT_FALSE(outcome.reply_to) << c.what;
  }
  EXPECT_EQ(service_->live_devices.read([](const LiveTable& t) { return t.size(); }), 0u);
  EXPECT_FALSE(has(service_->offline_at, "gone"));
  EXPECT_EQ(sink_->count(), 0u);
}

TEST_F(ReceiveRules, LongestValidIdIsAccepted) {
  // 128 bytes is the upper limit; the table of dropped datagrams above holds the first length
  // beyond it.
  std::string id(128, 'Z');
  feed(announce(id));
  EXPECT_TRUE(live(id));
}

TEST_F(ReceiveRules, PeerTextCannotForgeOutputLines) {
  // The name and the ip field are printed; a newline in either would start a line of its own.
  testing::internal::CaptureStdout();
  feed(announce("peer-1", "Evil\nevent forged", "10.0.0.9\r\nDevice announced offline: x"));
  // Each control character is printed as a backslash and a letter, so the one real line break is
  // the final one. The claimed address appears first and the true source endpoint after "from".
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed,
            "Discovered device: Evil\\nevent forged at 10.0.0.9\\r\\nDevice announced offline: x from "
            "192.168.1.5:50123\n");
  EXPECT_EQ(live("peer-1")->device_name, "Evil\nevent forged") << "the stored name is the peer's own";
}

// The limit counts characters, not bytes: 400 bytes go in and 256 are kept. Cutting at 128 bytes
// would leave 64 letters, and with other text could split a character in the middle.
TEST_F(ReceiveRules, NamesAreCutToTheirFirst128Characters) {
  std::string name;
  for (int i = 0; i < 200; ++i) name += "\xC3\xA9";  // "é", two bytes each
  feed(announce("peer-1", name));
  std::string expected;
  for (int i = 0; i < 128; ++i) expected += "\xC3\xA9";
  EXPECT_EQ(live("peer-1")->device_name, expected);
}

TEST_F(ReceiveRules, ForgottenDeviceComesBackAsNewAfterTheSetIsCleared) {
  feed(announce("peer-1"));
  forget_device(*service_, "peer-1");
  EXPECT_FALSE(live("peer-1"));
  EXPECT_TRUE(is_device_forgotten(*service_, "peer-1"));
  // The peer stays away however long it waits; the id must first leave the forgotten set.
  clock_.advance(3s);
  feed(announce("peer-1"));
  EXPECT_FALSE(live("peer-1"));
  clear_forgotten_devices(*service_);
  EXPECT_FALSE(is_device_forgotten(*service_, "peer-1"));
  auto outcome = feed(announce("peer-1"));
  EXPECT_TRUE(live("peer-1"));
  EXPECT_TRUE(outcome.reply_to);
  // The two events are the first announcement and the one after clearing. Forgetting the device
  // emits none here.
  EXPECT_EQ(sink_->count(), 2u);
}

TEST_F(ReceiveRules, ForgetOfAnUnknownIdOnlyAddsItToTheSet) {
  feed(announce("peer-1"));
  forget_device(*service_, "nobody");
  EXPECT_TRUE(is_device_forgotten(*service_, "nobody"));
  EXPECT_TRUE(live("peer-1"));
  unforget_device(*service_, "nobody");
  EXPECT_FALSE(is_device_forgotten(*service_, "nobody"));
}

// Forgetting drops the live entry at once, and unforgetting does not bring it back. It just lets
// the next announcement in, even without any time passing.
TEST_F(ReceiveRules, UnforgetAfterAFailedDeleteLeavesTheDeviceAwayUntilHeardAgain) {
  feed(announce("peer-1"));
  forget_device(*service_, "peer-1");
  unforget_device(*service_, "peer-1");
  EXPECT_FALSE(live("peer-1"));
  feed(announce("peer-1"));
  EXPECT_TRUE(online("peer-1"));
}

// Anyone on the network can invent ids; the live table must stay bounded.
class CappedLiveTable : public ReceiveRules {
 protected:
  // Lowers the cap to 8 so that a few datagrams fill the table. The callback captures the fixture
  // and reads saved_ and storage_fails_ when it is called, so a test can change them halfway.
  // These fields are destroyed before the base fixture's service_, so the callback must not be
  // called during teardown.
  void SetUp() override {
    service_->options.max_live_devices = 8;
    service_->options.saved_device_ids = [this]() -> Result<std::unordered_set<std::string>> {
      if (storage_fails_) return fail("disk I/O error");
      return saved_;
    };
  }
  std::size_t size() {
    return service_->live_devices.read([](const LiveTable& t) { return t.size(); });
  }
  std::unordered_set<std::string> saved_;
  bool storage_fails_ = false;
};

TEST_F(CappedLiveTable, NothingIsDroppedWhileTheSavedDevicesCannotBeRead) {
  for (int i = 0; i < 8; ++i) feed(announce("peer-" + std::to_string(i)));
  // After 40 s all eight desktop entries are offline and could make room. Without the list of
  // saved ids the service can't tell which ones must stay, so it turns the newcomer away instead.
  clock_.advance(40s);
  storage_fails_ = true;
  feed(announce("newcomer"));
  EXPECT_FALSE(live("newcomer"));
  EXPECT_EQ(size(), 8u);
  storage_fails_ = false;
  feed(announce("newcomer"));
  EXPECT_TRUE(live("newcomer"));
}

TEST_F(CappedLiveTable, WhenEveryEntryIsOnlineTheLeastRecentlyHeardMakesRoom) {
  // Made-up ids kept present by a flood must not lock out a device that starts later.
  saved_ = {"peer-0"};
  // The peers are heard 100 ms apart, from peer-0 at 0 ms to peer-7 at 700 ms. At 800 ms all are
  // online; peer-0 is the oldest but saved, so peer-1 has to go.
  for (int i = 0; i < 8; ++i) {
    feed(announce("peer-" + std::to_string(i)), "192.168.1." + std::to_string(10 + i));
    clock_.advance(100ms);
  }
  auto outcome = feed(announce("newcomer"));
  EXPECT_TRUE(live("newcomer"));
  EXPECT_TRUE(outcome.reply_to);
  EXPECT_TRUE(online("newcomer"));
  EXPECT_TRUE(live("peer-0")) << "saved devices are never dropped";
  EXPECT_FALSE(live("peer-1")) << "the least recently heard unsaved entry goes first";
  EXPECT_FALSE(has(service_->seen_at, "peer-1"));
  EXPECT_TRUE(live("peer-7"));
  EXPECT_LE(size(), 8u);
  // Known ids are still refreshed.
  clock_.advance(3s);
  EXPECT_TRUE(feed(announce("peer-7"), "192.168.1.17").reply_to);
}

TEST_F(ReceiveRules, IdsFromOneAddressAreBoundedWithoutTouchingOtherAddresses) {
  feed(announce("steady"), "192.168.1.7");
  // The flood takes 4.2 s in all, far less than either freshness limit, so no entry goes offline
  // by age. What keeps the count down is the limit for one address, and the table is counted by
  // the stored source address.
  for (int i = 0; i < 4200; ++i) {
    feed(announce("fake-" + std::to_string(i), "Phone", "10.0.0.66", 7891, "android"), "10.0.0.66");
    clock_.advance(1ms);
  }
  const std::size_t from_flood = service_->live_devices.read([](const LiveTable& t) {
    return static_cast<std::size_t>(
        std::count_if(t.begin(), t.end(), [](const auto& entry) { return entry.second.ip == "10.0.0.66"; }));
  });
  EXPECT_LE(from_flood, kMaxLiveDevicesPerAddress);
  EXPECT_TRUE(live("fake-4199")) << "the newest id of the address is kept";
  EXPECT_TRUE(live("steady"));
  feed(announce("genuine"), "192.168.1.8");
  EXPECT_TRUE(online("genuine"));
  EXPECT_TRUE(online("steady"));
}

TEST_F(CappedLiveTable, OldestOfflineEntriesThatAreNotSavedMakeRoom) {
  saved_ = {"peer-0"};
  // peer-0 to peer-7 are stamped at 0 to 7 s and the clock ends at 8 s, so 40 s later even peer-7
  // is 41 s old, past the 30 s limit. The first newcomer pushes out peer-5, which has no stamp,
  // and the second pushes out peer-1, stamped at 1 s; peer-0 is older but saved.
  for (int i = 0; i < 8; ++i) {
    feed(announce("peer-" + std::to_string(i)));
    clock_.advance(1s);
  }
  feed(goodbye("peer-5"));   // offline without a stamp: the oldest of all
  clock_.advance(40s);       // every desktop entry is now offline
  feed(announce("peer-7"));  // peer-7 is online again
  feed(announce("newcomer"));
  EXPECT_TRUE(live("newcomer"));
  EXPECT_TRUE(live("peer-0")) << "saved devices are never dropped";
  EXPECT_TRUE(live("peer-7")) << "online devices are never dropped";
  EXPECT_FALSE(live("peer-5")) << "an entry without a stamp is the oldest";
  EXPECT_TRUE(live("peer-1"));
  feed(announce("newcomer-2"));
  EXPECT_TRUE(live("newcomer-2"));
  EXPECT_FALSE(live("peer-1")) << "then the oldest stamp among unsaved offline entries";
  EXPECT_TRUE(live("peer-2"));
  EXPECT_LE(size(), 8u);
}

// The cap of 8 also applies to offline_at, since a goodbye of an unknown id leaves a mark there
// too. The test leaves open which ghosts keep theirs. A second later those marks have run out, and
// a new goodbye is recorded again.
TEST_F(CappedLiveTable, GoodbyeMarksOfMadeUpIdsStayBounded) {
  for (int i = 0; i < 100; ++i) feed(goodbye("ghost-" + std::to_string(i)));
  EXPECT_LE(service_->offline_at.read([](const InstantTable& t) { return t.size(); }), 8u);
  clock_.advance(1s);
  feed(goodbye("real"));
  EXPECT_TRUE(has(service_->offline_at, "real"));
}

}  // namespace
}  // namespace skiff
