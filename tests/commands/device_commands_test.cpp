// The device list and device edit commands through the dispatcher, on loopback discovery with a
// hand clock: merges of saved duplicates, live records over saved ones, forgetting and restoring,
// the refusals, an alias edit during a list build, and an unreadable devices table.

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "command_fixture.h"
#include "db/chat_messages.h"
#include "db/device_rows.h"
#include "discovery/device_lists.h"
#include "discovery/discovery_service.h"
#include "support/db_test_util.h"
#include "transfer/message_table.h"

namespace skiff::test {
namespace {

// Commands are run through call(), and their effect is seen from two sides: listed() shows what a
// command answers, while save() and saved() go straight to the database. Comparing the two tells a
// merge made for the answer from one that was also stored.
class DeviceCommands : public CommandTest {
 protected:
  // A rejected call records a failure and gives an empty list, so rejection text is not parsed as
  // an array. at() throws on a missing key, so a dropped field fails the test; a null alias leaves
  // the optional empty.
  std::vector<Device> listed(std::string_view command = "get_devices") {
    auto answer = call(command);
    EXPECT_TRUE(answer.ok) << answer.json;
    std::vector<Device> devices;
    if (!answer.ok) return devices;
    for (const auto& item : nlohmann::json::parse(answer.json)) {
      Device d;
      d.device_id = item.at("device_id");
      d.device_name = item.at("device_name");
      d.device_type = item.at("device_type");
      d.ip = item.at("ip");
      d.port = item.at("port");
      d.last_seen = item.at("last_seen");
      d.is_online = item.at("is_online");
      if (!item.at("alias").is_null()) d.alias = item.at("alias").get<std::string>();
      d.is_favorite = item.at("is_favorite");
      devices.push_back(d);
    }
    return devices;
  }
  void save(const Device& device) { ASSERT_TRUE(save_device(*state_->database, device)); }
  std::vector<Device> saved() { return *load_devices(*state_->database); }
  std::optional<Device> saved(const std::string& id) {
    for (auto& d : saved()) {
      if (d.device_id == id) return d;
    }
    return std::nullopt;
  }
  // The hand clock counts in MonoClock ticks, so the seconds are converted first. The last_seen
  // values of devices are plain numbers set by the tests and do not move with it.
  void advance(std::chrono::seconds by) { clock_ticks_ += std::chrono::duration_cast<MonoClock::duration>(by).count(); }
  Device online(std::string id, std::string ip, std::int64_t last_seen = 500) {
    Device d = make_device(std::move(id), std::move(ip), last_seen);
    d.is_online = true;
    return d;
  }
};

TEST_F(DeviceCommands, SavedDuplicatesOfOneMachineMergeIntoTheFreshest) {
  EXPECT_EQ(call("get_devices").json, "[]");
  EXPECT_EQ(call("refresh_devices_now").json, "[]");

  Device older = make_device("older", "127.0.0.2", 10);
  older.alias = "Desk";
  Device newer = make_device("newer", "127.0.0.2", 20);
  Device tie_a = make_device("tie-a", "127.0.0.3", 30);
  Device tie_b = make_device("tie-b", "127.0.0.3", 30);
  Device alone = make_device("alone", "127.0.0.4", 5);
  // Saving order decides the tie: tie-a and tie-b both have last_seen 30, and tie-b goes in
  // second.
  for (const auto& d : {older, newer, tie_a, tie_b, alone}) save(d);
  // Filed under the id that loses the merge, to see whether the chat history follows the machine
  // to the surviving id.
  ASSERT_TRUE(upsert_chat_message(*state_->database, make_file_message("m-old", "older", "completed")));

  auto list = listed();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].device_id, "newer");
  EXPECT_EQ(list[0].alias, "Desk");  // the newer had none
  EXPECT_FALSE(list[0].is_online);
  EXPECT_EQ(list[1].device_id, "tie-b");  // equal last_seen: the later row
  EXPECT_EQ(list[2].device_id, "alone");
  EXPECT_EQ(list[2].device_name, "Peer alone");
  EXPECT_FALSE(saved("older"));
  EXPECT_FALSE(saved("tie-a"));
  EXPECT_EQ((*get_chat_message(*state_->database, "m-old"))->device_id, "newer");
}

TEST_F(DeviceCommands, LiveRecordsWinOverSavedOnesAndNewcomersAreSaved) {
  Device stored = make_device("old-id", "127.0.0.5", 10);
  stored.alias = "Laptop";
  stored.is_favorite = true;
  save(stored);
  put_live(online("new-id", "127.0.0.5"));           // same machine, new id
  put_live(online("newcomer", "127.0.0.6"));         // never saved
  Device quiet = make_device("quiet", "127.0.0.7");  // saved, heard long ago
  quiet.alias = "Quiet";
  save(quiet);
  Device heard_quiet = online("quiet", "127.0.0.7", 800);
  heard_quiet.device_name = "Renamed quiet";
  put_live(heard_quiet);
  // Ages the records heard so far. new-id and newcomer are then put in again and count as online;
  // quiet is not, so after 31 seconds of silence it is offline.
  advance(std::chrono::seconds(31));
  put_live(online("new-id", "127.0.0.5"));
  put_live(online("newcomer", "127.0.0.6"));

  auto list = listed();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].device_id, "new-id");
  EXPECT_TRUE(list[0].is_online);
  EXPECT_EQ(list[0].alias, "Laptop");
  EXPECT_TRUE(list[0].is_favorite);
  EXPECT_EQ(list[0].last_seen, 500);
  // Heard, but offline by now: the discovered values with the saved alias, not saved.
  EXPECT_EQ(list[1].device_id, "quiet");
  EXPECT_FALSE(list[1].is_online);
  EXPECT_EQ(list[1].device_name, "Renamed quiet");
  EXPECT_EQ(list[1].alias, "Quiet");
  EXPECT_EQ(saved("quiet")->device_name, "Peer quiet");
  EXPECT_EQ(list[2].device_id, "newcomer");
  EXPECT_TRUE(saved("newcomer"));
  EXPECT_TRUE(saved("new-id"));
}

TEST_F(DeviceCommands, DeletedDevicesStayHiddenUntilRestored) {
  put_live(online("peer", "127.0.0.8"));
  // Building the list also saves a live newcomer, so from here on the device has a row for the
  // delete to remove.
  ASSERT_EQ(listed().size(), 1u);
  ASSERT_TRUE(upsert_chat_message(*state_->database, make_file_message("done", "peer", "completed")));
  // Pending would block the delete if this were a file; as a text message it does not.
  ChatMessage text = make_file_message("text", "peer", "pending");
  text.file_type = "text";
  ASSERT_TRUE(upsert_chat_message(*state_->database, text));
  // Held in memory rather than in the database, so the delete has to clear both places. A failed
  // file is no longer active and does not block.
  put_in_memory(make_file_message("failed", "peer", "failed"));

  EXPECT_EQ(call("delete_device", R"({"deviceId":"peer"})").json, "null");
  EXPECT_FALSE(saved("peer"));
  EXPECT_FALSE(*get_chat_message(*state_->database, "done"));
  EXPECT_TRUE(run(get_device_messages(state_->transfer_manager->device_messages, "peer")).empty());
  EXPECT_TRUE(listed().empty());
  put_live(online("peer", "127.0.0.8"));  // announcing again
  save(make_device("peer", "127.0.0.8"));  // and saved again by a request
  EXPECT_TRUE(listed().empty());

  EXPECT_EQ(call("restore_forgotten_devices").json, "null");
  EXPECT_EQ(call("restore_forgotten_devices").json, "null");
  ASSERT_EQ(listed().size(), 1u);

  // An id nobody knows is forgotten all the same.
  EXPECT_EQ(call("delete_device", R"({"deviceId":"ghost"})").json, "null");
  EXPECT_TRUE(is_device_forgotten(*state_->discovery, "ghost"));
}

TEST_F(DeviceCommands, DeleteRefusesWhileAFileTransferIsActiveInStorageOrMemory) {
  const std::string refusal = "传输中的文件不能直接删除，请先取消或等待完成";
  save(make_device("stored-paused", "127.0.0.9"));
  ASSERT_TRUE(upsert_chat_message(*state_->database, make_file_message("p", "stored-paused", "paused")));
  EXPECT_EQ(refused("delete_device", R"({"deviceId":"stored-paused"})"), refusal);
  EXPECT_TRUE(saved("stored-paused"));

  // No device row or stored message exists for this id, so a message in memory is enough for the
  // refusal.
  for (const char* status : {"pending", "transferring", "paused"}) {
    put_in_memory(make_file_message("mem", "memory-active", status));
    EXPECT_EQ(refused("delete_device", R"({"deviceId":"memory-active"})"), refusal) << status;
    // A refused delete must not hide the device, or it would leave the list while its transfer is
    // still active.
    EXPECT_FALSE(is_device_forgotten(*state_->discovery, "memory-active"));
  }
  EXPECT_EQ(refused("delete_device", "{}"),
            "invalid args `deviceId` for command `delete_device`: command delete_device missing required key deviceId");

  // Holds a writer's lock until the test ends, so the delete fails in storage. An unknown id is
  // otherwise forgotten too, as ghost is above, so x staying unforgotten shows that a failed
  // delete leaves no mark.
  WriterLock lock(database_path_);
  EXPECT_EQ(refused("delete_device", R"({"deviceId":"x"})"), "Failed to delete device: database is locked (code 5)");
  EXPECT_FALSE(is_device_forgotten(*state_->discovery, "x"));
}

TEST_F(DeviceCommands, FavouriteAndAliasEditsSaveTheFoundRecordWhole) {
  save(make_device("only-saved", "127.0.0.10"));
  ASSERT_EQ(call("toggle_favorite", R"({"deviceId":"only-saved"})").json, "null");
  EXPECT_TRUE(saved("only-saved")->is_favorite);
  ASSERT_EQ(call("toggle_favorite", R"({"deviceId":"only-saved"})").json, "null");
  EXPECT_FALSE(saved("only-saved")->is_favorite);

  EXPECT_EQ(refused("toggle_favorite", R"({"deviceId":"nobody"})"), "Device not found");
  EXPECT_EQ(refused("update_device_alias", R"({"deviceId":"nobody","alias":"x"})"), "Device not found");
  EXPECT_FALSE(saved("nobody"));
  EXPECT_EQ(refused("update_device_alias", R"({"deviceId":"only-saved"})"),
            "invalid args `alias` for command `update_device_alias`: command update_device_alias missing required "
            "key alias");

  // Spaces are kept as typed, while an empty alias clears the field to no value instead of storing
  // empty text.
  ASSERT_EQ(call("update_device_alias", R"({"deviceId":"only-saved","alias":"  Mine "})").json, "null");
  EXPECT_EQ(saved("only-saved")->alias, "  Mine ");
  ASSERT_EQ(call("update_device_alias", R"({"deviceId":"only-saved","alias":""})").json, "null");
  EXPECT_FALSE(saved("only-saved")->alias);

  // A live device: the discovered record is saved with the saved alias and mark (a discovered
  // record has neither), and its live favourite mark flips.
  Device live = online("live", "127.0.0.11", 900);
  live.device_name = "Live name";
  put_live(live);
  // The saved record differs from the live one in name, in last_seen (1 against 900) and in the
  // mark, so the checks below show which of the two a field came from.
  Device stored_live = make_device("live", "127.0.0.11", 1);
  stored_live.is_favorite = true;
  save(stored_live);
  ASSERT_EQ(call("update_device_alias", R"({"deviceId":"live","alias":"Alias"})").json, "null");
  EXPECT_EQ(saved("live")->device_name, "Live name");
  EXPECT_EQ(saved("live")->last_seen, 900);
  EXPECT_TRUE(saved("live")->is_favorite);
  // The flip starts from the saved mark, true, and gives false. Starting from the live record's
  // own false would give true here.
  ASSERT_EQ(call("toggle_favorite", R"({"deviceId":"live"})").json, "null");
  EXPECT_FALSE(saved("live")->is_favorite);
  EXPECT_EQ(saved("live")->alias, "Alias");
  ASSERT_EQ(call("toggle_favorite", R"({"deviceId":"live"})").json, "null");
  EXPECT_TRUE(saved("live")->is_favorite);
  for (const auto& d : list_discovered_devices(*state_->discovery)) {
    if (d.device_id == "live") {
      EXPECT_FALSE(d.is_favorite);  // flipped twice
    }
  }
  // Without this flag the loop would also pass when the device is missing from the list.
  bool seen = false;
  for (const auto& d : listed()) {
    if (d.device_id != "live") continue;
    seen = true;
    EXPECT_EQ(d.alias, "Alias");
    EXPECT_TRUE(d.is_online);
  }
  EXPECT_TRUE(seen);
}

TEST_F(DeviceCommands, AnAliasEditDuringAListBuildIsNotUndoneByIt) {
  // A saved device whose probe hangs keeps the build waiting after it has read the saved rows.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  Device stuck = make_device("stuck", "127.0.0.1");
  stuck.port = silent.local_endpoint().port();
  save(stuck);
  Device live = online("live", "127.0.0.12");
  put_live(live);
  Device stored_live = make_device("live", "127.0.0.12");
  stored_live.alias = "Before";
  save(stored_live);

  auto build = start_call(*dispatcher_, "refresh_devices_now", "{}");
  boost::asio::ip::tcp::socket probe(io);
  // Blocks until the build connects, so the edit is started inside the build and not before it.
  // The socket stays open and silent to the end of the test, so the build has to give up on it by
  // itself.
  silent.accept(probe);  // the build is probing now
  auto edit = start_call(*dispatcher_, "update_device_alias", R"({"deviceId":"live","alias":"After"})");
  EXPECT_TRUE(build.get().ok);
  EXPECT_EQ(edit.get().json, "null");
  // A build that wrote back the row it had read at the start would leave Before here.
  EXPECT_EQ(saved("live")->alias, "After");
  for (const auto& d : listed()) {
    if (d.device_id == "live") {
      EXPECT_EQ(d.alias, "After");
    }
  }
}

TEST_F(DeviceCommands, AnUnreadableDevicesTableFailsTheBuildBeforeAnyWrite) {
  Device stored = make_device("peer", "127.0.0.13");
  stored.alias = "Kept";
  save(stored);
  put_live(online("peer", "127.0.0.13"));
  {
    // The table is away for this block and back at its end, which the reads after the block rely
    // on.
    MovedTable devices_gone(database_path_, "devices");
    EXPECT_EQ(refused("get_devices"), "Failed to load devices: no such table: devices (code 1)");
    // No device has this id, yet the answer is the load error and not Device not found: a failed
    // read must not pass for a missing device.
    EXPECT_EQ(refused("toggle_favorite", R"({"deviceId":"absent"})"),
              "Failed to load devices: no such table: devices (code 1)");
  }
  // The live peer has no alias, so a build that went on to save it without the saved rows would
  // have wiped this one.
  EXPECT_EQ(saved("peer")->alias, "Kept");
  ASSERT_EQ(listed().size(), 1u);
}

TEST_F(DeviceCommands, DiscoveryBurstAndOfflineNotices) {
  put_live(online("peer", "127.0.0.14"));
  // Drops the datagrams trapped so far, so that the count below covers the trigger alone.
  trap_.take();
  auto list = call("trigger_discovery");
  ASSERT_TRUE(list.ok) << list.json;
  EXPECT_EQ(nlohmann::json::parse(list.json).size(), 1u);
  auto announced = trap_.take();
  ASSERT_EQ(announced.size(), 3u);
  for (const auto& datagram : announced) EXPECT_NE(datagram.find("\"type\":\"device_announce\""), std::string::npos);

  EXPECT_EQ(call("announce_offline").json, "null");
  std::size_t offline = 0;
  for (const auto& datagram : trap_.take()) offline += datagram.find("\"type\":\"device_offline\"") != std::string::npos;
  EXPECT_EQ(offline, 8u);
}

}  // namespace
}  // namespace skiff::test
