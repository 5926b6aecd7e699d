#include <gtest/gtest.h>

#include "db/chat_messages.h"
#include "db/device_rows.h"
#include "support/db_test_util.h"

namespace skiff::test {
namespace {

Device make_device(std::string id, std::string ip, std::string kind = "desktop") {
  Device d;
  d.device_id = std::move(id);
  d.device_name = "name-" + d.device_id;
  d.device_type = std::move(kind);
  d.ip = std::move(ip);
  d.port = 7891;
  d.last_seen = 1700000000;
  return d;
}

class DeviceRowsTest : public DbTest {
 protected:
  std::vector<std::string> message_owners() {
    std::vector<std::string> owners;
    for (const auto& id : {"m-x", "m-y", "m-z"}) {
      auto m = get_chat_message(*db_, id);
      owners.push_back(m && *m ? (*m)->device_id : "-");
    }
    return owners;
  }
  RawDb raw_{path_};
};

TEST_F(DeviceRowsTest, SavedDeviceLoadsBackNormalisedAndOffline) {
  Device android = make_device("a", "10.0.0.1", "Android");
  android.is_online = true;
  Device empty_alias = make_device("b", "10.0.0.2");
  empty_alias.alias = "";
  Device full = make_device("c", "10.0.0.3", "weird");
  full.alias = "Desk";
  full.is_favorite = true;
  full.device_name = "Robert'); DROP TABLE devices;--";
  for (const Device& d : {android, empty_alias, full}) ASSERT_TRUE(save_device(*db_, d));

  auto devices = load_devices(*db_);
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 3U);
  Device expected_a = android;
  expected_a.device_type = "android";
  expected_a.is_online = false;
  EXPECT_EQ((*devices)[0], expected_a);
  EXPECT_EQ((*devices)[1].alias, std::nullopt);
  Device expected_c = full;
  expected_c.device_type = "desktop";
  EXPECT_EQ((*devices)[2], expected_c);
  EXPECT_EQ(raw_.text("SELECT alias FROM devices WHERE device_id = 'a'"), "");
}

TEST_F(DeviceRowsTest, SavingAnExistingIdReplacesTheRow) {
  Device d = make_device("a", "10.0.0.1");
  d.alias = "Old";
  d.is_favorite = true;
  ASSERT_TRUE(save_device(*db_, d));
  Device replaced = make_device("a", "10.0.0.7", "android");
  replaced.port = 9000;
  replaced.last_seen = 5;
  ASSERT_TRUE(save_device(*db_, replaced));
  auto devices = load_devices(*db_);
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1U);
  EXPECT_EQ(devices->front(), replaced);
}

TEST_F(DeviceRowsTest, ForeignValuesReadByTheRowRules) {
  raw_.exec("INSERT INTO devices VALUES ('p', 'n', 'desktop', '10.0.0.1', 70000, 1, '', 2)");
  auto devices = load_devices(*db_);
  ASSERT_TRUE(devices);
  EXPECT_EQ(devices->front().port, 4464);
  EXPECT_FALSE(devices->front().is_favorite);
  // The merge counts any non-zero flag as a favourite.
  auto merged = merge_devices_by_address(*db_, make_device("q", "10.0.0.1"));
  ASSERT_TRUE(merged);
  EXPECT_TRUE(merged->device.is_favorite);

  raw_.exec("INSERT INTO devices VALUES ('r', 'n', 'desktop', '10.0.0.9', 1, 1, NULL, 0)");
  auto unreadable = load_devices(*db_);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text, "cannot read a text column");
}

TEST_F(DeviceRowsTest, AFailingStepIsAFailureNotAShorterList) {
  ASSERT_TRUE(save_device(*db_, make_device("a", "10.0.0.1")));
  ExclusiveLock lock(path_);
  auto devices = load_devices(*db_);
  ASSERT_FALSE(devices) << devices->size() << " devices";
  EXPECT_EQ(devices.error().text, "database is locked (code 5)");
}

TEST_F(DeviceRowsTest, MergeDeviceIdMovesHistory) {
  ASSERT_TRUE(save_device(*db_, make_device("x", "10.0.0.1")));
  ASSERT_TRUE(save_device(*db_, make_device("y", "10.0.0.2")));
  ASSERT_TRUE(upsert_chat_message(*db_, make_message("m-x", "x", 1)));
  ASSERT_TRUE(upsert_chat_message(*db_, make_message("m-y", "y", 2)));

  ASSERT_TRUE(merge_device_id(*db_, "x", "x"));
  EXPECT_EQ(load_devices(*db_)->size(), 2U);

  ASSERT_TRUE(merge_device_id(*db_, "x", "y"));
  auto devices = load_devices(*db_);
  ASSERT_EQ(devices->size(), 1U);
  EXPECT_EQ(devices->front().device_id, "y");
  EXPECT_EQ(message_owners(), (std::vector<std::string>{"y", "y", "-"}));

  // The new id needs no row of its own.
  ASSERT_TRUE(merge_device_id(*db_, "y", "unsaved"));
  EXPECT_TRUE(load_devices(*db_)->empty());
  EXPECT_EQ(get_messages_for_device(*db_, "unsaved")->size(), 2U);
}

TEST_F(DeviceRowsTest, MergeByAddressFoldsSameMachineOnly) {
  Device x = make_device("x", "10.0.0.1");
  Device y = make_device("y", "10.0.0.1", "DESKTOP");
  y.alias = "Laptop";
  y.is_favorite = true;
  Device z = make_device("z", "10.0.0.1", "android");
  for (const Device& d : {x, y, z}) ASSERT_TRUE(save_device(*db_, d));
  for (const char* id : {"x", "y", "z"}) {
    ASSERT_TRUE(upsert_chat_message(*db_, make_message(std::string("m-") + id, id, 1)));
  }
  Device given = x;
  given.device_name = "Renamed";
  given.is_online = true;
  auto merged = merge_devices_by_address(*db_, given);
  ASSERT_TRUE(merged);
  Device expected = given;
  expected.alias = "Laptop";
  expected.is_favorite = true;
  EXPECT_EQ(merged->device, expected);
  EXPECT_EQ(merged->removed_ids, (std::vector<std::string>{"y"}));
  EXPECT_EQ(message_owners(), (std::vector<std::string>{"x", "x", "z"}));
  // Not saved by the merge: x's row still holds its old name.
  auto devices = load_devices(*db_);
  ASSERT_EQ(devices->size(), 2U);
  EXPECT_EQ(devices->front().device_name, "name-x");
}

TEST_F(DeviceRowsTest, MergeByAddressKeepsTheGivenAlias) {
  Device y = make_device("y", "10.0.0.1");
  y.alias = "Laptop";
  ASSERT_TRUE(save_device(*db_, y));
  Device given = make_device("x", "10.0.0.1");
  given.alias = "Mine";
  auto merged = merge_devices_by_address(*db_, given);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->device.alias, "Mine");
  EXPECT_EQ(merged->removed_ids, (std::vector<std::string>{"y"}));

  auto none = merge_devices_by_address(*db_, make_device("w", "10.0.0.99"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->removed_ids.empty());
}

TEST_F(DeviceRowsTest, DeleteRemovesMessagesAndRow) {
  ASSERT_TRUE(delete_device_and_history(*db_, "nobody"));
  ASSERT_TRUE(save_device(*db_, make_device("x", "10.0.0.1")));
  ASSERT_TRUE(save_device(*db_, make_device("y", "10.0.0.2")));
  ASSERT_TRUE(upsert_chat_message(*db_, make_message("m-x", "x", 1)));
  ASSERT_TRUE(upsert_chat_message(*db_, make_message("m-y", "y", 1)));
  ASSERT_TRUE(delete_device_and_history(*db_, "x"));
  EXPECT_EQ(message_owners(), (std::vector<std::string>{"-", "y", "-"}));
  ASSERT_EQ(load_devices(*db_)->size(), 1U);
}

TEST_F(DeviceRowsTest, LockedDatabaseFailsTheWrites) {
  ASSERT_TRUE(save_device(*db_, make_device("x", "10.0.0.1")));
  ExclusiveLock lock(path_);
  const std::string locked = "database is locked (code 5)";
  EXPECT_EQ(save_device(*db_, make_device("y", "10.0.0.2")).error().text, locked);
  EXPECT_EQ(delete_device_and_history(*db_, "x").error().text, locked);
  EXPECT_EQ(merge_device_id(*db_, "x", "y").error().text, locked);
  // Unreadable matches end the merge with nothing folded; the save that follows reports the fault.
  auto merged = merge_devices_by_address(*db_, make_device("y", "10.0.0.1"));
  ASSERT_TRUE(merged);
  EXPECT_TRUE(merged->removed_ids.empty());
}

}  // namespace
}  // namespace skiff::test
