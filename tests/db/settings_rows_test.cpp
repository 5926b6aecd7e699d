/*
 * Checks how a settings record is stored as key/value rows in an SQLite table and read back,
 * across malformed values, foreign rows, locks and refused writes. The code under test runs on
 * db_, while raw_, opened on the same path, plants rows and inspects results as plain SQL. Being a
 * separate connection, raw_ sees only what db_ has committed, so a half-finished save can't pass
 * for a finished one.
 */
#include <gtest/gtest.h>

#include <functional>

#include "db/device_rows.h"
#include "db/settings_rows.h"
#include "support/db_test_util.h"

namespace skiff::test {
namespace {

class SettingsRowsTest : public DbTest {
 protected:
  // Empties the table first, so the result depends on this one row plus the defaults for absent
  // keys. The checks are EXPECT_ because gtest's ASSERT_ macros can't be used in a function that
  // returns a value; after a failed load a blank record goes back.
  Settings load_with(const std::string& key, const std::string& value) {
    raw_.exec("DELETE FROM settings");
    auto insert = raw_.connection().prepare("INSERT INTO settings (key, value) VALUES (?, ?)");
    EXPECT_TRUE(insert && insert->bind_text(1, key) && insert->bind_text(2, value) && insert->run());
    auto loaded = load_settings(*db_);
    EXPECT_TRUE(loaded) << loaded.error().text;
    return loaded.value_or(Settings{});
  }
  // The port and language are ones that loading accepts unchanged, so a saved sample compares
  // equal after a round trip. The quotes and the space must come through intact.
  Settings sample() {
    Settings s;
    s.device_id = "id-1";
    s.device_name = "Laptop 'quoted'";
    s.download_path = "/home/u/Down loads";
    s.speed_limit = 12;
    s.transfer_port = 9000;
    s.auto_start = true;
    s.notification = false;
    s.theme = "dark";
    s.language = "zh";
    s.android_storage_mode = "custom";
    s.auto_save_images_to_gallery = true;
    s.android_custom_directory_uri = "content://x";
    s.android_custom_directory_name = "X";
    s.android_keep_screen_awake = false;
    s.android_haptics = false;
    s.android_wifi_only = false;
    return s;
  }
  // Flattens the table to one string such as "language=zh;theme=dark", so two states can be
  // compared whole. Sorting by key keeps storage order out of the comparison; group_concat over no
  // rows is NULL, hence the fallback.
  std::string all_rows() {
    return raw_.text("SELECT group_concat(key || '=' || value, ';') FROM (SELECT * FROM settings ORDER BY key)")
        .value_or("");
  }
  RawDb raw_{path_};
};

TEST_F(SettingsRowsTest, EmptyTableGivesFreshDefaults) {
  raw_.exec("DELETE FROM settings");
  auto first = load_settings(*db_);
  // With no save in between, a differing id shows that loading makes up a missing one each time
  // and doesn't store it.
  auto second = load_settings(*db_);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->device_id, second->device_id);
  Settings expected = default_settings();
  expected.device_id = first->device_id;
  EXPECT_EQ(*first, expected);
}

TEST_F(SettingsRowsTest, SavedRecordLoadsBack) {
  ASSERT_TRUE(save_settings(*db_, sample()));
  EXPECT_EQ(load_settings(*db_).value(), sample());
  EXPECT_EQ(raw_.text("SELECT value FROM settings WHERE key = 'auto_start'"), "true");
  EXPECT_EQ(raw_.text("SELECT value FROM settings WHERE key = 'speed_limit'"), "12");
}

// Booleans hold only for the exact text "true". Numbers may carry a leading plus but no minus,
// blank or letters: a bad speed limit reads as 0, while a bad port, one outside 1024 to 65535, or
// 7890 reads as 7891. A language not accepted becomes "en"; theme and device name are taken as
// they stand.
TEST_F(SettingsRowsTest, EachKeyReadsByItsRule) {
  using Check = std::function<bool(const Settings&)>;
  // The largest 64-bit value, 18446744073709551615, must still read exactly; the case one above it
  // overflows and gives 0.
  const std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();
  const struct {
    const char* key;
    std::string value;
    Check check;
  } cases[] = {
      {"language", "zh", [](const Settings& s) { return s.language == "zh"; }},
      {"language", "ZH", [](const Settings& s) { return s.language == "en"; }},
      {"language", "zh-CN", [](const Settings& s) { return s.language == "en"; }},
      {"language", "", [](const Settings& s) { return s.language == "en"; }},
      {"auto_start", "true", [](const Settings& s) { return s.auto_start; }},
      {"auto_start", "True", [](const Settings& s) { return !s.auto_start; }},
      {"notification", "1", [](const Settings& s) { return !s.notification; }},
      {"notification", "", [](const Settings& s) { return !s.notification; }},
      {"android_wifi_only", "TRUE", [](const Settings& s) { return !s.android_wifi_only; }},
      {"speed_limit", "+42", [](const Settings& s) { return s.speed_limit == 42; }},
      {"speed_limit", std::to_string(max64), [=](const Settings& s) { return s.speed_limit == max64; }},
      {"speed_limit", "18446744073709551616", [](const Settings& s) { return s.speed_limit == 0; }},
      {"speed_limit", "-1", [](const Settings& s) { return s.speed_limit == 0; }},
      {"speed_limit", "5 ", [](const Settings& s) { return s.speed_limit == 0; }},
      {"speed_limit", "+", [](const Settings& s) { return s.speed_limit == 0; }},
      {"speed_limit", "", [](const Settings& s) { return s.speed_limit == 0; }},
      {"transfer_port", "1024", [](const Settings& s) { return s.transfer_port == 1024; }},
      {"transfer_port", "65535", [](const Settings& s) { return s.transfer_port == 65535; }},
      {"transfer_port", "+8000", [](const Settings& s) { return s.transfer_port == 8000; }},
      {"transfer_port", "1023", [](const Settings& s) { return s.transfer_port == 7891; }},
      {"transfer_port", "0", [](const Settings& s) { return s.transfer_port == 7891; }},
      {"transfer_port", "7890", [](const Settings& s) { return s.transfer_port == 7891; }},
      {"transfer_port", "65536", [](const Settings& s) { return s.transfer_port == 7891; }},
      {"transfer_port", "-8000", [](const Settings& s) { return s.transfer_port == 7891; }},
      {"transfer_port", "abc", [](const Settings& s) { return s.transfer_port == 7891; }},
      {"transfer_port", "", [](const Settings& s) { return s.transfer_port == 7891; }},
      {"theme", "sepia", [](const Settings& s) { return s.theme == "sepia"; }},
      {"device_name", "", [](const Settings& s) { return s.device_name.empty(); }},
      {"Device_Name", "X", [](const Settings& s) { return s.device_name != "X"; }},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.check(load_with(c.key, c.value))) << c.key << " = \"" << c.value << "\"";
  }
}

TEST_F(SettingsRowsTest, ForeignKeysSurviveAndValuesAreWrittenAsGiven) {
  raw_.exec("INSERT INTO settings (key, value) VALUES ('future_key', 'keep me')");
  Settings s = sample();
  // Saving stores 80 and "fr" untouched; the rules apply only on loading, where 80 is below 1024
  // and gives 7891, and "fr" gives "en".
  s.transfer_port = 80;
  s.language = "fr";
  ASSERT_TRUE(save_settings(*db_, s));
  EXPECT_EQ(raw_.text("SELECT value FROM settings WHERE key = 'future_key'"), "keep me");
  EXPECT_EQ(raw_.text("SELECT value FROM settings WHERE key = 'transfer_port'"), "80");
  EXPECT_EQ(raw_.text("SELECT value FROM settings WHERE key = 'language'"), "fr");
  auto loaded = load_settings(*db_);
  EXPECT_EQ(loaded->transfer_port, 7891);
  EXPECT_EQ(loaded->language, "en");
  EXPECT_EQ(get_setting_value(*db_, "future_key").value(), "keep me");
  // An absent key is a successful lookup holding an empty optional, distinct from a failed read.
  EXPECT_EQ(get_setting_value(*db_, "no_such_key").value(), std::nullopt);
}

TEST_F(SettingsRowsTest, FailedWriteLeavesTheTableAsItWas) {
  ASSERT_TRUE(save_settings(*db_, sample()));
  std::string before = all_rows();
  // The fifth key is refused by the database itself.
  raw_.exec(
      "CREATE TRIGGER refuse_port BEFORE INSERT ON settings WHEN NEW.key = 'transfer_port'"
      " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  Settings changed = sample();
  // A new name beside the refused port exposes a partial save: without a rollback, rows written
  // before the refusal would stay and differ from the earlier dump.
  changed.device_name = "Other";
  changed.transfer_port = 9100;
  auto saved = save_settings(*db_, changed);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text, "refused (code 19)");
  EXPECT_EQ(all_rows(), before);
}

TEST_F(SettingsRowsTest, FailedCommitRollsBackAndLaterWritesLand) {
  ASSERT_TRUE(save_settings(*db_, sample()));
  std::string before = all_rows();
  Settings changed = sample();
  changed.device_name = "Other";
  {
    // With a rollback journal, an SQLite reader lets another connection write inside its
    // transaction but blocks the commit, which fails with code 5 and leaves the transaction open.
    // The save must therefore roll back itself. The reader goes at the end of this block, so later
    // commits can succeed.
    ReadLock reader(path_);
    auto saved = save_settings(*db_, changed);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text, "database is locked (code 5)");
  }
  EXPECT_EQ(all_rows(), before);
  // Were the transaction still open, this write would join it and vanish with the process.
  Device device{"dev-1", "Phone", "android", "10.0.0.5", 7891, 1, false, std::nullopt, false};
  ASSERT_TRUE(save_device(*db_, device));
  // Counted through raw_, which sees the device only if the write on db_ was really committed.
  EXPECT_EQ(raw_.integer("SELECT count(*) FROM devices WHERE device_id = 'dev-1'"), 1);
  ASSERT_TRUE(save_settings(*db_, changed));
  EXPECT_EQ(raw_.text("SELECT value FROM settings WHERE key = 'device_name'"), "Other");
}

TEST_F(SettingsRowsTest, UnreadableRowsAreAFailureNotDefaults) {
  {
    // A locked table must give an error: defaults would carry a new device id, and saving them
    // would overwrite the stored one.
    ExclusiveLock lock(path_);
    auto loaded = load_settings(*db_);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text, "database is locked (code 5)");
  }
  ASSERT_TRUE(load_settings(*db_));

  // A NULL key (written by another program; the schema allows it) cannot be read.
  raw_.exec("INSERT INTO settings (key, value) VALUES (NULL, 'x')");
  // One unreadable row fails the whole load instead of being skipped.
  auto loaded = load_settings(*db_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text, "cannot read a text column");
}

}  // namespace
}  // namespace skiff::test
