/*
 * Checks how devices are saved, loaded, folded into one another and deleted together with their
 * messages. Messages serve as witnesses: each test gives some of m-x, m-y and m-z to a device,
 * runs a merge or delete, and asks message_owners() where they ended up. raw_ writes rows that the
 * normal save would not produce, such as NULL aliases and out-of-range ports. Locked and missing
 * tables show that each failing step is reported with SQLite's own message.
 */
#include <gtest/gtest.h>

#include <map>

#include "db/chat_messages.h"
#include "db/device_rows.h"
#include "db/settings_rows.h"
#include "support/db_test_util.h"

namespace skiff::test {
namespace {

// Alias, favourite and online state keep their defaults, so a test sets just the fields it is
// about.
Device make_device(std::string id, std::string ip, std::string kind = "desktop") {
  Device d;
  d.device_id = std::move(id);
  // Built from the member, since id has been moved from by now.
  d.device_name = "name-" + d.device_id;
  d.device_type = std::move(kind);
  d.ip = std::move(ip);
  d.port = 7891;
  d.last_seen = 1700000000;
  return d;
}

class DeviceRowsTest : public DbTest {
 protected:
  // Gives the owners of m-x, m-y and m-z in that fixed order, with "-" for a message that is
  // missing or cannot be read.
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

// Saving and loading is not a plain round trip: "Android" becomes "android", the unknown kind
// "weird" becomes "desktop", an empty alias becomes none, and the online state is not remembered.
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
  // A device without an alias is stored with an empty text, not NULL, yet loads back as having
  // none.
  EXPECT_EQ(raw_.text("SELECT alias FROM devices WHERE device_id = 'a'"), "");
}

// The second save replaces the row as a whole: the old alias and favourite flag are not carried
// over. Keeping them is the work of the merge functions.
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
  // Port 70000 does not fit 16 bits and loads as 70000 - 65536 = 4464. The favourite flag 2 is not
  // 1, so a plain load reads it as false.
  raw_.exec("INSERT INTO devices VALUES ('p', 'n', 'desktop', '10.0.0.1', 70000, 1, '', 2)");
  auto devices = load_devices(*db_);
  ASSERT_TRUE(devices);
  EXPECT_EQ(devices->front().port, 4464);
  EXPECT_FALSE(devices->front().is_favorite);
  // The merge counts any non-zero flag as a favourite.
  auto merged = merge_devices_by_address(*db_, make_device("q", "10.0.0.1"));
  ASSERT_TRUE(merged);
  EXPECT_TRUE(merged->device.is_favorite);

  // A NULL alias is no alias; a NULL in a column that must be text fails the read.
  raw_.exec("INSERT INTO devices VALUES ('r', 'n', 'desktop', '10.0.0.9', 1, 1, NULL, 0)");
  ASSERT_TRUE(load_devices(*db_));
  raw_.exec("INSERT INTO devices VALUES (NULL, 'n', 'desktop', '10.0.0.8', 1, 1, '', 0)");
  // One row with an unreadable id fails the whole load; it is not skipped, which would look like a
  // device that does not exist.
  auto unreadable = load_devices(*db_);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text, "cannot read a text column");
}

TEST_F(DeviceRowsTest, MergeDeviceIdMovesHistory) {
  ASSERT_TRUE(save_device(*db_, make_device("x", "10.0.0.1")));
  ASSERT_TRUE(save_device(*db_, make_device("y", "10.0.0.2")));
  ASSERT_TRUE(upsert_chat_message(*db_, make_message("m-x", "x", 1)));
  ASSERT_TRUE(upsert_chat_message(*db_, make_message("m-y", "y", 2)));

  // Merging an id into itself must do nothing. Handled as an ordinary merge, it would end by
  // removing the device's own row.
  ASSERT_TRUE(merge_device_id(*db_, "x", "x"));
  EXPECT_EQ(load_devices(*db_)->size(), 2U);

  ASSERT_TRUE(merge_device_id(*db_, "x", "y"));
  auto devices = load_devices(*db_);
  ASSERT_EQ(devices->size(), 1U);
  EXPECT_EQ(devices->front().device_id, "y");
  // m-x moved to y, m-y was already there, and m-z was not written in this test.
  EXPECT_EQ(message_owners(), (std::vector<std::string>{"y", "y", "-"}));

  // The new id needs no row of its own.
  ASSERT_TRUE(merge_device_id(*db_, "y", "unsaved"));
  EXPECT_TRUE(load_devices(*db_)->empty());
  // The history follows the id even when no device row exists for it, so both messages can be
  // found under "unsaved".
  EXPECT_EQ(get_messages_for_device(*db_, "unsaved")->size(), 2U);
}

// Devices fold when address and kind both agree, ignoring the case of the kind: y, given as
// "DESKTOP", goes into x, while the android z on the same address keeps its row and its message.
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
  // The given device differs from the stored row of the same id, so the result shows where each
  // field comes from: name and online state from the argument, alias and favourite flag from the
  // folded y.
  Device given = x;
  given.device_name = "Renamed";
  given.is_online = true;
  auto merged = merge_devices_by_address(*db_, given);
  ASSERT_TRUE(merged);
  Device expected = given;
  expected.alias = "Laptop";
  expected.is_favorite = true;
  EXPECT_EQ(merged->device, expected);
  // x has the same address and kind too, but the device being merged into is not listed as
  // removed.
  EXPECT_EQ(merged->removed_ids, (std::vector<std::string>{"y"}));
  EXPECT_EQ(message_owners(), (std::vector<std::string>{"x", "x", "z"}));
  // Not saved by the merge: x's row still holds its old name.
  auto devices = load_devices(*db_);
  ASSERT_EQ(devices->size(), 2U);
  EXPECT_EQ(devices->front().device_name, "name-x");
}

// Several instances on one address: a device whose file transfer has not ended keeps its id and
// messages, so that its next chunk still finds its own record; a text waiting for delivery, or
// a transfer that has ended, does not hold the fold back.
TEST_F(DeviceRowsTest, MergeByAddressLeavesADeviceWithAFileTransferInFlight) {
  struct Case {
    const char* status;
    const char* file_type;
    bool folded;
  };
  // Pending, transferring and paused hold the fold back for files. The last case has the same
  // pending status but is a text, so it folds.
  const Case cases[] = {
      {kStatusPending, "document", false},  {kStatusTransferring, "image", false}, {kStatusPaused, "other", false},
      {kStatusCompleted, "document", true}, {kStatusFailed, "document", true},     {kStatusCanceled, "video", true},
      {kStatusPending, kFileTypeText, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " " + c.file_type);
    // All cases share one database file, so each starts by clearing what the one before left
    // behind.
    raw_.exec("DELETE FROM devices");
    raw_.exec("DELETE FROM chat_messages");
    ASSERT_TRUE(save_device(*db_, make_device("y", "10.0.0.1")));
    ChatMessage running = make_message("m-y", "y", 1);
    running.status = c.status;
    running.file_type = c.file_type;
    ASSERT_TRUE(upsert_chat_message(*db_, running));
    // A second message of the same device shows that its history moves or stays as a whole, not
    // message by message.
    ASSERT_TRUE(upsert_chat_message(*db_, make_message("m-z", "y", 2)));

    auto merged = merge_devices_by_address(*db_, make_device("x", "10.0.0.1"));
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->removed_ids.empty(), !c.folded);
    const char* owner = c.folded ? "x" : "y";
    EXPECT_EQ(message_owners(), (std::vector<std::string>{"-", owner, owner}));
    // After a fold y's row is gone and x has not been saved by the merge, so the table is empty;
    // otherwise y is still there.
    EXPECT_EQ(load_devices(*db_)->size(), c.folded ? 0U : 1U);
  }
}

TEST_F(DeviceRowsTest, MergeByAddressKeepsTheGivenAlias) {
  Device y = make_device("y", "10.0.0.1");
  y.alias = "Laptop";
  ASSERT_TRUE(save_device(*db_, y));
  Device given = make_device("x", "10.0.0.1");
  given.alias = "Mine";
  auto merged = merge_devices_by_address(*db_, given);
  ASSERT_TRUE(merged);
  // An alias on the given device wins; the folded device's alias merely fills a gap.
  EXPECT_EQ(merged->device.alias, "Mine");
  EXPECT_EQ(merged->removed_ids, (std::vector<std::string>{"y"}));

  // With no other device at the address the merge succeeds and removes nothing.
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
  // Only m-y is left: m-x went with its device, and m-z was not written here.
  EXPECT_EQ(message_owners(), (std::vector<std::string>{"-", "y", "-"}));
  ASSERT_EQ(load_devices(*db_)->size(), 1U);
}

TEST_F(DeviceRowsTest, LockedDatabaseFailsTheWrites) {
  // x is saved before the lock is taken, so the merge by address at the end finds a match and has
  // something to write.
  ASSERT_TRUE(save_device(*db_, make_device("x", "10.0.0.1")));
  WriterLock lock(path_);
  const std::string locked = "database is locked (code 5)";
  EXPECT_EQ(save_device(*db_, make_device("y", "10.0.0.2")).error().text, locked);
  EXPECT_EQ(delete_device_and_history(*db_, "x").error().text, locked);
  EXPECT_EQ(merge_device_id(*db_, "x", "y").error().text, locked);
  // The match is read (readers do not wait for the writer); moving its history is refused.
  EXPECT_EQ(merge_devices_by_address(*db_, make_device("y", "10.0.0.1")).error().text, locked);
}

TEST_F(DeviceRowsTest, AFailingStepIsAFailureNotAShortList) {
  // Another program moved the tables away: every read fails, and none may pass for an empty one.
  Device saved = make_device("x", "10.0.0.1");
  saved.alias = "Desk";
  ASSERT_TRUE(save_device(*db_, saved));
  // A load that works first shows that the failure below comes from the missing table and not from
  // the saved row.
  ASSERT_TRUE(load_devices(*db_));
  // The table stays away until the end of the test, so both the load and the merge meet it
  // missing.
  MovedTable devices_gone(path_, "devices");
  const std::string missing = "no such table: devices (code 1)";
  auto devices = load_devices(*db_);
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error().text, missing);
  auto merged = merge_devices_by_address(*db_, make_device("y", "10.0.0.1"));
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().text, missing);
  MovedTable settings_gone(path_, "settings");
  auto value = get_setting_value(*db_, "device_id");
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().text, "no such table: settings (code 1)");
}

TEST_F(DeviceRowsTest, NullAliasesReadAsNoAlias) {
  // An older file: rows written with NULL aliases beside ordinary ones.
  raw_.exec(
      "INSERT INTO devices (device_id, device_name, device_type, ip, port, last_seen, alias, is_favorite) VALUES"
      " ('n1', 'Old', 'desktop', '10.0.0.9', 7891, 1, NULL, 0),"
      " ('n2', 'Named', 'desktop', '10.0.0.9', 7891, 2, 'Desk', 1),"
      " ('n3', 'Phone', 'android', '10.0.0.7', 7891, 3, NULL, NULL)");
  // Opening the file again runs the start-up clean-up. n1 and n2 share address and kind, and n2
  // was seen last (2 against 1), so n2 survives and n1 goes.
  db_ = open_or_die(path_);
  // The NULL is written again after the clean-up, so that the load meets one whatever the clean-up
  // did with the alias.
  raw_.exec("UPDATE devices SET alias = NULL WHERE device_id = 'n3'");
  auto devices = load_devices(*db_);
  ASSERT_TRUE(devices) << devices.error().text;
  ASSERT_EQ(devices->size(), 2u) << "the start-up clean-up folds n1 into n2";
  std::map<std::string, Device> by_id;
  // Looking devices up by id keeps the checks independent of the order in which they are loaded.
  for (const Device& d : *devices) by_id[d.device_id] = d;
  EXPECT_EQ(by_id.at("n2").alias, std::optional<std::string>("Desk"));
  EXPECT_EQ(by_id.at("n3").alias, std::nullopt);

  raw_.exec("UPDATE devices SET alias = NULL");
  auto merged = merge_devices_by_address(*db_, make_device("new", "10.0.0.9"));
  ASSERT_TRUE(merged) << merged.error().text;
  // n2 now has a NULL alias, so the merged device gets none, but it still takes over n2's
  // favourite flag.
  EXPECT_EQ(merged->removed_ids, (std::vector<std::string>{"n2"}));
  EXPECT_EQ(merged->device.alias, std::nullopt);
  EXPECT_TRUE(merged->device.is_favorite);
  ASSERT_TRUE(load_devices(*db_));
}

}  // namespace
}  // namespace skiff::test
