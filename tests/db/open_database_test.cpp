/*
 * Covers what opening a database file does: creating tables, indexes and settings, adding columns
 * to an older file, cleaning up rows left by an earlier run, and reporting the step that failed.
 * The first fixture supplies just a path, so each test decides what the file holds before it is
 * opened. StartUpRowsTest opens once to get the current schema, writes rows through raw_, and
 * opens again; that second opening does the work being checked. Other tests look at write-ahead
 * logging, waiting for another writer, and closing.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "db/chat_messages.h"
#include "db/device_rows.h"
#include "db/settings_rows.h"
#include "support/db_test_util.h"
#include "models/device_rules.h"

namespace skiff::test {
namespace {

// Whole seconds, the unit of applied_at. Both ends of the comparison are cut down in the same way,
// so the stored time cannot fall outside them through rounding.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class OpenDatabaseTest : public TempDirTest {
 protected:
  std::filesystem::path path_ = temp_ / kDatabaseFileName;
};

TEST_F(OpenDatabaseTest, NewFileGetsSchemaVersionAndSettings) {
  std::int64_t before = now_seconds();
  auto db = open_or_die(path_);
  RawDb raw(path_);
  // Each table is looked up by name, so a failure says which one is missing.
  for (const char* table : {"schema_migrations", "devices", "settings", "chat_messages", "resume_points"}) {
    EXPECT_EQ(
        raw.integer(std::string("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = '") + table + "'"),
        1)
        << table;
  }
  // The stored text of each index is compared in full, since a check of the name alone would not
  // notice a changed column or condition. SQLite keeps the statement as it was written, line break
  // included.
  EXPECT_EQ(raw.text("SELECT sql FROM sqlite_master WHERE name = 'idx_device_time'"),
            "CREATE INDEX idx_device_time ON chat_messages(device_id, timestamp)");
  EXPECT_EQ(raw.text("SELECT sql FROM sqlite_master WHERE name = 'idx_message_time'"),
            "CREATE INDEX idx_message_time ON chat_messages(timestamp, direction, file_size, file_name)");
  EXPECT_EQ(raw.text("SELECT sql FROM sqlite_master WHERE name = 'idx_pending_texts'"),
            "CREATE INDEX idx_pending_texts ON chat_messages(timestamp)\n"
            "WHERE file_type = 'text' AND direction = 'send' AND status = 'pending'");
  EXPECT_EQ(raw.integer("SELECT count(*) FROM schema_migrations"), 1);
  EXPECT_EQ(raw.integer("SELECT version FROM schema_migrations"), 2);
  std::int64_t applied = raw.integer("SELECT applied_at FROM schema_migrations");
  EXPECT_GE(applied, before);
  EXPECT_LE(applied, now_seconds());

  EXPECT_EQ(raw.integer("SELECT count(*) FROM settings"), 16);
  auto id = raw.text("SELECT value FROM settings WHERE key = 'device_id'");
  ASSERT_TRUE(id);
  // The form of a random (version 4) UUID: the third group starts with 4 and the fourth with 8, 9,
  // a or b.
  EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << *id;
  EXPECT_EQ(raw.text("SELECT value FROM settings WHERE key = 'device_name'"), default_device_name());
  auto loaded = load_settings(*db);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->device_id, *id);
}

TEST_F(OpenDatabaseTest, FailuresStopWithTheStepsMessage) {
  {
    // The block closes the stream, so the bytes are in the file before it is opened as a database.
    std::ofstream junk(path_);
    junk << std::string(8192, 'x');
  }
  auto not_a_database = open_database(path_);
  ASSERT_FALSE(not_a_database);
  // SQLite does not look at a file's contents until a statement needs them, so junk is reported by
  // the table step and not by the opening itself.
  EXPECT_EQ(not_a_database.error().text, "Failed to create database tables: file is not a database (code 26)");

  // Opening creates a missing file but not a missing folder.
  auto missing_folder = open_database(temp_ / "no-such-folder" / kDatabaseFileName);
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error().text, "Failed to open database: unable to open database file (code 14)");

  // The byte 0xff cannot occur in UTF-8, so this path fails while being converted, and the message
  // carries no SQLite code.
  auto bad_path = open_database(temp_ / "bad\xff.db");
  ASSERT_FALSE(bad_path);
  EXPECT_EQ(bad_path.error().text, "Failed to open database: failed to process a path");
}

TEST_F(OpenDatabaseTest, WriteAheadLogAndWaitsForAnotherWriter) {
  // The busy time-out of 60 seconds is far longer than the 200 ms for which the other writer holds
  // on, so a slow machine does not make the write fail.
  auto db = open_database(path_, DatabaseOptions{std::chrono::seconds(60)});
  ASSERT_TRUE(db) << db.error().text;
  RawDb raw(path_);
  EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
  {
    // The journal mode belongs to the file and can be read through raw, but synchronous is a
    // setting of each connection and must be asked of the Database's own. The block gives that
    // connection back before the write below needs it.
    detail::LockedConnection connection(**db);
    auto synchronous = connection->prepare("PRAGMA synchronous");
    // The step inside the assertion also moves to the result row that the next line reads.
    ASSERT_TRUE(synchronous && *synchronous->step());
    EXPECT_EQ(synchronous->column_int64(0), 1);  // NORMAL
  }
  // Another process's write transaction that ends within the busy time-out delays our write.
  raw.exec("BEGIN IMMEDIATE");
  raw.exec("INSERT INTO settings (key, value) VALUES ('other', 'x')");
  // Commits from a second thread, because this one is about to wait inside the upsert for that
  // very commit.
  std::thread other([&raw] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    raw.exec("COMMIT");
  });
  Status saved = upsert_chat_message(**db, make_message("m1", "d1", 1));
  // Joined before any assertion can leave the test, since destroying a running std::thread ends
  // the program, and before raw is used here again.
  other.join();
  ASSERT_TRUE(saved) << saved.error().text;
  EXPECT_EQ(raw.integer("SELECT count(*) FROM chat_messages"), 1);
  EXPECT_EQ(raw.text("SELECT value FROM settings WHERE key = 'other'"), "x");
}

// The exit path closes the file: the log is taken back into it and no "-wal" or "-shm" stays
// beside it; a late operation fails instead of writing.
TEST_F(OpenDatabaseTest, CloseLeavesNoLogBesideTheFileAndRefusesLateWrites) {
  auto db = open_or_die(path_);
  ASSERT_TRUE(upsert_chat_message(*db, make_message("m1", "d1", 1)));
  const std::filesystem::path wal = path_.string() + "-wal";
  const std::filesystem::path shm = path_.string() + "-shm";
  // The log must exist first, or its absence after close() would prove nothing.
  ASSERT_TRUE(std::filesystem::exists(wal));
  db->close();
  EXPECT_FALSE(std::filesystem::exists(wal));
  EXPECT_FALSE(std::filesystem::exists(shm));
  // The handle stays valid after close(), but the write is refused, and the check below shows that
  // it does not bring the log back.
  EXPECT_FALSE(upsert_chat_message(*db, make_message("m2", "d1", 2)));
  EXPECT_FALSE(std::filesystem::exists(wal));
  // Opened only now: SQLite removes the log when the last connection closes, so an earlier second
  // connection would have kept it there.
  RawDb raw(path_);
  EXPECT_EQ(raw.integer("SELECT count(*) FROM chat_messages"), 1);
}

TEST_F(OpenDatabaseTest, SecondStartKeepsVersionRowAndSettings) {
  // The returned handle is dropped at once, which ends the first run.
  open_or_die(path_);
  {
    RawDb raw(path_);
    // No real start would store 123 as its time, so a rewritten version row would be noticed.
    raw.exec("UPDATE schema_migrations SET applied_at = 123");
    // A value that a rewrite would re-encode, so a rewrite would show.
    raw.exec("UPDATE settings SET value = '+5' WHERE key = 'speed_limit'");
  }
  auto db = open_or_die(path_);
  RawDb raw(path_);
  EXPECT_EQ(raw.integer("SELECT count(*) FROM schema_migrations"), 1);
  EXPECT_EQ(raw.integer("SELECT applied_at FROM schema_migrations"), 123);
  EXPECT_EQ(raw.text("SELECT value FROM settings WHERE key = 'speed_limit'"), "+5");
  EXPECT_EQ(load_settings(*db)->speed_limit, 5U);
}

TEST_F(OpenDatabaseTest, OlderFileGainsErrorAndFilePathColumns) {
  {
    RawDb raw(path_);
    // A table of eleven columns, numbered 0 to 10 by SQLite, so the columns added on opening
    // appear from cid 11.
    raw.exec(
        "CREATE TABLE chat_messages (message_id TEXT PRIMARY KEY, device_id TEXT NOT NULL, file_id TEXT NOT NULL,"
        " file_name TEXT NOT NULL, file_size INTEGER NOT NULL, file_type TEXT NOT NULL, direction TEXT NOT NULL,"
        " status TEXT NOT NULL, timestamp INTEGER NOT NULL, progress REAL, speed INTEGER)");
    raw.exec(
        "INSERT INTO chat_messages VALUES ('m1', 'd1', 'f1', 'a.txt', 3, 'document', 'send', 'completed', 9, 50.0, 7)");
  }
  auto db = open_or_die(path_);
  RawDb raw(path_);
  EXPECT_EQ(
      raw.text("SELECT group_concat(name || ':' || type, ',') FROM pragma_table_info('chat_messages') WHERE cid >= 11"),
      "error:TEXT,file_path:TEXT");
  // The old row has NULL in the added columns, where newly written messages have empty texts; both
  // read back as absent.
  EXPECT_EQ(raw.integer("SELECT count(*) FROM chat_messages WHERE error IS NULL AND file_path IS NULL"), 1);
  auto message = get_chat_message(*db, "m1");
  ASSERT_TRUE(message && *message);
  EXPECT_EQ((*message)->progress, 50.0F);
  EXPECT_EQ((*message)->speed, 7U);
  EXPECT_FALSE((*message)->error);
  EXPECT_FALSE((*message)->file_path);
}

// Tests here write their rows through raw_ and then open the file to run the clean-up.
// devices_summary() and owners() turn the resulting tables into one sorted line each.
class StartUpRowsTest : public OpenDatabaseTest {
 protected:
  // Creates the current schema, then lets the test write rows as an earlier run would have.
  void SetUp() override {
    open_or_die(path_);
    raw_ = std::make_unique<RawDb>(path_);
    // Leaves just the devices that the test itself writes.
    raw_->exec("DELETE FROM devices");
  }
  // alias_sql is put into the statement as SQL, so a text needs its own quotes, as in "'Desk'",
  // and NULL can be passed as a word.
  void device(const std::string& id, const std::string& kind, const std::string& ip, std::int64_t last_seen,
              const std::string& alias_sql = "''", int favorite = 0) {
    raw_->exec("INSERT INTO devices VALUES ('" + id + "', 'name-" + id + "', '" + kind + "', '" + ip + "', 7891, " +
               std::to_string(last_seen) + ", " + alias_sql + ", " + std::to_string(favorite) + ")");
  }
  void message(const std::string& id, const std::string& device_id, const std::string& type = "document",
               const std::string& status = "completed", const std::string& direction = "send") {
    // Progress 40.0 and speed 99 are easily recognised values that show which rows the clean-up
    // altered and which it left alone.
    raw_->exec("INSERT INTO chat_messages VALUES ('" + id + "', '" + device_id + "', 'f', 'n', 1, '" + type + "', '" +
               direction + "', '" + status + "', 1, 40.0, 99, '', '')");
  }
  // ifnull is needed because joining a NULL makes the whole entry NULL, and group_concat would
  // drop that device without a trace. The inner query fixes the order.
  std::string devices_summary() {
    return raw_
        ->text(
            "SELECT group_concat(device_id || '/' || device_type || '/' || ifnull(alias, 'NULL') || '/' ||"
            " is_favorite, ' ') FROM (SELECT * FROM devices ORDER BY device_id)")
        .value_or("");
  }
  std::string owners() {
    return raw_
        ->text(
            "SELECT group_concat(message_id || '@' || device_id, ' ') FROM"
            " (SELECT * FROM chat_messages ORDER BY message_id)")
        .value_or("");
  }
  // A pointer, because the connection is opened after the schema has been created, and a test may
  // close it early.
  std::unique_ptr<RawDb> raw_;
};

TEST_F(StartUpRowsTest, KindsAreNormalised) {
  device("a", "Android", "10.0.0.1", 1);
  device("b", "iOS", "10.0.0.2", 1);
  open_or_die(path_);
  // A kind other than android, whatever its case, becomes desktop.
  EXPECT_EQ(devices_summary(), "a/android//0 b/desktop//0");
}

// "ANDROID" and "android" at one address count as the same kind. The row seen at 200 survives and
// receives the other's messages, while a different kind or address keeps a device apart.
TEST_F(StartUpRowsTest, DuplicatesFoldIntoTheDeviceSeenLast) {
  device("old", "android", "10.0.0.1", 100);
  device("new", "ANDROID", "10.0.0.1", 200);
  device("other-kind", "desktop", "10.0.0.1", 50);
  device("other-ip", "android", "10.0.0.2", 50);
  message("m-old", "old");
  message("m-new", "new");
  message("m-other", "other-kind");
  open_or_die(path_);
  EXPECT_EQ(devices_summary(), "new/android//0 other-ip/android//0 other-kind/desktop//0");
  EXPECT_EQ(owners(), "m-new@new m-old@new m-other@other-kind");
}

TEST_F(StartUpRowsTest, EqualLastSeenKeepsTheRowReturnedLast) {
  device("first", "desktop", "10.0.0.1", 100);
  device("second", "desktop", "10.0.0.1", 100);
  open_or_die(path_);
  EXPECT_EQ(devices_summary(), "second/desktop//0");
}

// c was seen last and survives, but has no alias. It takes "Desk" from a, seen at 100, before
// "Office" from b, seen at 200, and b's flag 2 makes it a favourite, stored as 1. When every alias
// is NULL, the survivor ends up with an empty text.
TEST_F(StartUpRowsTest, SurvivorTakesOldestAliasAndAnyFavourite) {
  device("a", "desktop", "10.0.0.1", 100, "'Desk'");
  device("b", "desktop", "10.0.0.1", 200, "'Office'", 2);
  device("c", "desktop", "10.0.0.1", 300, "''");
  device("x", "desktop", "10.0.0.9", 100, "NULL");
  device("y", "desktop", "10.0.0.9", 200, "NULL");
  open_or_die(path_);
  EXPECT_EQ(devices_summary(), "c/desktop/Desk/1 y/desktop//0");
}

TEST_F(StartUpRowsTest, SettingsGetAnIdAndAUsableName) {
  // An empty id is replaced, and so is a name that is blank or equals localhost in any case. "
  // localhost " with spaces is not that word and stays as it is.
  const struct {
    const char* stored_id;
    const char* stored_name;
    bool new_id;
    bool default_name;
  } cases[] = {
      {"", "Laptop", true, false},
      {"kept-id", "LOCALHOST", false, true},
      {"kept-id", " \t ", false, true},
      {"kept-id", " localhost ", false, false},
  };
  for (const auto& c : cases) {
    raw_->exec(std::string("UPDATE settings SET value = '") + c.stored_id + "' WHERE key = 'device_id'");
    raw_->exec(std::string("UPDATE settings SET value = '") + c.stored_name + "' WHERE key = 'device_name'");
    // "+5" reads as 5 but would be written back as "5", so it reveals whether the settings were
    // saved again.
    raw_->exec("UPDATE settings SET value = '+5' WHERE key = 'speed_limit'");
    open_or_die(path_);
    std::string id = raw_->text("SELECT value FROM settings WHERE key = 'device_id'").value_or("?");
    std::string name = raw_->text("SELECT value FROM settings WHERE key = 'device_name'").value_or("?");
    std::string speed = raw_->text("SELECT value FROM settings WHERE key = 'speed_limit'").value_or("?");
    SCOPED_TRACE(std::string(c.stored_id) + "|" + c.stored_name);
    if (c.new_id) {
      // 32 hexadecimal digits and 4 hyphens.
      EXPECT_EQ(id.size(), 36U);
    } else {
      EXPECT_EQ(id, c.stored_id);
    }
    EXPECT_EQ(name, c.default_name ? default_device_name() : c.stored_name);
    // A replaced value saves the whole record, which re-encodes every key.
    EXPECT_EQ(speed, c.new_id || c.default_name ? "5" : "+5");
  }
}

// A missing id row leads to a save of the whole record, which brings the table back to 16 keys
// without losing the name already stored.
TEST_F(StartUpRowsTest, MissingDeviceIdRowSavesTheSettings) {
  raw_->exec("DELETE FROM settings WHERE key = 'device_id'");
  raw_->exec("UPDATE settings SET value = 'Laptop' WHERE key = 'device_name'");
  open_or_die(path_);
  EXPECT_EQ(raw_->integer("SELECT count(*) FROM settings"), 16);
  EXPECT_EQ(raw_->text("SELECT value FROM settings WHERE key = 'device_name'"), "Laptop");
}

// Pending, paused and running files become failed in either direction. A pending text is left
// waiting for delivery, and transfers that had already ended keep their state.
TEST_F(StartUpRowsTest, UnfinishedFileTransfersAreMarkedFailed) {
  message("paused-file", "d", "video", "paused", "receive");
  message("pending-file", "d", "image", "pending");
  message("running-file", "d", "other", "transferring");
  message("pending-text", "d", "text", "pending");
  message("done-file", "d", "video", "completed");
  message("failed-file", "d", "video", "failed");
  message("canceled-file", "d", "video", "canceled");
  message("other-peer-file", "e", "other", "transferring", "receive");
  std::shared_ptr<Database> db = open_or_die(path_);
  std::vector<InterruptedTransfer> marked = db->interrupted_at_open();
  // Sorted so that the comparison does not depend on the order in which the transfers were found.
  std::sort(marked.begin(), marked.end(),
            [](const InterruptedTransfer& a, const InterruptedTransfer& b) { return a.message_id < b.message_id; });
  EXPECT_EQ(marked, (std::vector<InterruptedTransfer>{{"other-peer-file", "e"},
                                                      {"paused-file", "d"},
                                                      {"pending-file", "d"},
                                                      {"running-file", "d"}}))
      << "the transfers to tell their peers about";
  // The first start stored them as failed, so they no longer count as unfinished.
  EXPECT_TRUE(open_or_die(path_)->interrupted_at_open().empty()) << "a second start has nothing left to mark";
  // Marked rows get speed 0 and an error text but keep their progress of 40.0. The others still
  // show speed 99 and an empty error.
  EXPECT_EQ(raw_->text("SELECT group_concat(message_id || ':' || status || ':' || speed || ':' || progress || ':' ||"
                       " error, ' ') FROM (SELECT * FROM chat_messages ORDER BY message_id)"),
            "canceled-file:canceled:99:40.0: done-file:completed:99:40.0: failed-file:failed:99:40.0: "
            "other-peer-file:failed:0:40.0:Transfer interrupted because the app was closed. "
            "paused-file:failed:0:40.0:Transfer interrupted because the app was closed. "
            "pending-file:failed:0:40.0:Transfer interrupted because the app was closed. "
            "pending-text:pending:99:40.0: "
            "running-file:failed:0:40.0:Transfer interrupted because the app was closed.");
}

TEST_F(StartUpRowsTest, LockedFileStopsStartUpAndLeavesRowsAlone) {
  message("pending-file", "d", "image", "pending");
  raw_.reset();
  {
    WriterLock lock(path_);
    auto db = open_database(path_, kTestDatabaseOptions);
    ASSERT_FALSE(db);
    // The message names the step at which start-up stopped. No database is returned, and the later
    // step that marks transfers as failed does not take effect, so the row checked below is still
    // pending.
    EXPECT_EQ(db.error().text, "Failed to normalize device types: database is locked (code 5)");
  }
  RawDb raw(path_);
  EXPECT_EQ(raw.text("SELECT status FROM chat_messages"), "pending");
}

}  // namespace
}  // namespace skiff::test
