/*
 * Checks the settings record: its fresh defaults, its JSON text, and how it is read from an
 * already parsed value. A reader takes an object by key or an array by position, and returns the
 * settings or an error without line and column. Most tests start from one complete object and
 * change a copy, so a failure comes down to the single edit made. Only the transfer port may be
 * missing; wrong types and out-of-range numbers are refused, not replaced by defaults.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "models/settings.h"

namespace skiff {
namespace {

// Everything after the first three fields, in declared order. Those three depend on the machine or
// are random, so the test that uses this puts its own in front.
const char* kDefaultsJsonTail =
    "\"speed_limit\":0,\"transfer_port\":7891,\"auto_start\":false,\"notification\":true,\"theme\":\"light\","
    "\"language\":\"en\",\"android_storage_mode\":\"public_downloads\",\"auto_save_images_to_gallery\":false,"
    "\"android_custom_directory_uri\":\"\",\"android_custom_directory_name\":\"\",\"android_keep_screen_awake\":true,"
    "\"android_haptics\":true,\"android_wifi_only\":true}";

// Each field that has a fixed default holds a different value here, so a writer that put out the
// default instead would break the round trip.
nlohmann::json full_object() {
  return nlohmann::json::parse(R"({"device_id":"id","device_name":"Box","download_path":"/tmp/in",
    "speed_limit":5,"transfer_port":9000,"auto_start":true,"notification":false,"theme":"dark","language":"zh",
    "android_storage_mode":"custom","auto_save_images_to_gallery":true,"android_custom_directory_uri":"u",
    "android_custom_directory_name":"n","android_keep_screen_awake":false,"android_haptics":false,
    "android_wifi_only":false})");
}

TEST(SettingsDefaults, FreshIdsAndDefaultsInDeclaredOrder) {
  const Settings a = default_settings();
  const Settings b = default_settings();
  EXPECT_NE(a.device_id, b.device_id);
  for (const auto& s : {a, b}) {
    ASSERT_EQ(s.device_id.size(), 36u);
    // The id has the text form of a version 4 UUID: after 8 and 4 digits with their hyphens, index
    // 14 holds the version, and index 19 holds the variant, which can only be 8, 9, a or b.
    EXPECT_EQ(s.device_id[14], '4');
    EXPECT_NE(std::string("89ab").find(s.device_id[19]), std::string::npos);
    EXPECT_FALSE(s.device_name.empty());
    EXPECT_FALSE(s.download_path.empty());
  }
  Settings fixed = a;
  fixed.device_id = "x";
  fixed.device_name = "n";
  fixed.download_path = "/d";
  EXPECT_EQ(settings_to_json(fixed),
            std::string("{\"device_id\":\"x\",\"device_name\":\"n\",\"download_path\":\"/d\",") + kDefaultsJsonTail);
}

TEST(SettingsJson, ObjectRoundTripsThroughWriter) {
  auto read = settings_from_json(full_object());
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->transfer_port, 9000);
  EXPECT_EQ(read->speed_limit, 5u);
  EXPECT_EQ(read->language, "zh");
  auto again = settings_from_json(nlohmann::json::parse(settings_to_json(*read)));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *read);
}

TEST(SettingsJson, ArrayFormReadsLikeObject) {
  const auto object = full_object();
  nlohmann::json array = nlohmann::json::array();
  // The array has no names, so this list must follow the declared order; the sorted order in which
  // the object keeps its keys would put values in the wrong fields.
  for (const char* key :
       {"device_id", "device_name", "download_path", "speed_limit", "transfer_port", "auto_start", "notification",
        "theme", "language", "android_storage_mode", "auto_save_images_to_gallery", "android_custom_directory_uri",
        "android_custom_directory_name", "android_keep_screen_awake", "android_haptics", "android_wifi_only"}) {
    array.push_back(object[key]);
  }
  auto from_array = settings_from_json(array);
  auto from_object = settings_from_json(object);
  ASSERT_TRUE(from_array) << from_array.error().text;
  EXPECT_EQ(*from_array, *from_object);

  nlohmann::json fifteen = array;
  // Index 15 is the last element, so only the final field is missing.
  fifteen.erase(15);
  EXPECT_EQ(settings_from_json(fifteen).error().text, "invalid length 15, expected struct Settings with 16 elements");
  // Four elements are reported as length 5: index 4 is the port, which takes its default when
  // missing, so the first real gap is "auto_start" at index 5.
  nlohmann::json four(array.begin(), array.begin() + 4);
  EXPECT_EQ(settings_from_json(four).error().text, "invalid length 5, expected struct Settings with 16 elements");
  nlohmann::json seventeen = array;
  seventeen.push_back(1);
  EXPECT_EQ(settings_from_json(seventeen).error().text, "invalid length 17, expected fewer elements in array");
}

TEST(SettingsJson, FieldRulesAndFailureTexts) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> edit;
    std::string expected;  // empty: reads
  };
  // The number past the u64 range is parsed from text because no C++ integer literal can hold it;
  // the parser turns it into a double, hence the floating point wording.
  const std::vector<Case> cases = {
      {"port absent defaults", [](auto& j) { j.erase("transfer_port"); }, ""},
      {"port null", [](auto& j) { j["transfer_port"] = nullptr; }, "invalid type: null, expected u16"},
      {"port zero", [](auto& j) { j["transfer_port"] = 0; }, ""},
      {"port 7890", [](auto& j) { j["transfer_port"] = 7890; }, ""},
      {"port 65535", [](auto& j) { j["transfer_port"] = 65535; }, ""},
      {"port 65536", [](auto& j) { j["transfer_port"] = 65536; }, "invalid value: integer `65536`, expected u16"},
      {"port negative", [](auto& j) { j["transfer_port"] = -1; }, "invalid value: integer `-1`, expected u16"},
      {"port string", [](auto& j) { j["transfer_port"] = "7891"; }, "invalid type: string \"7891\", expected u16"},
      {"limit string", [](auto& j) { j["speed_limit"] = "5"; }, "invalid type: string \"5\", expected u64"},
      {"limit fraction", [](auto& j) { j["speed_limit"] = 2.5; }, "invalid type: floating point `2.5`, expected u64"},
      {"limit negative", [](auto& j) { j["speed_limit"] = -1; }, "invalid value: integer `-1`, expected u64"},
      {"limit beyond u64", [](auto& j) { j["speed_limit"] = nlohmann::json::parse("18446744073709551616"); },
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"limit max", [](auto& j) { j["speed_limit"] = 18446744073709551615ull; }, ""},
      {"text as number", [](auto& j) { j["theme"] = 1; }, "invalid type: integer `1`, expected a string"},
      {"bool as string", [](auto& j) { j["auto_start"] = "true"; },
       "invalid type: string \"true\", expected a boolean"},
      {"bool as null", [](auto& j) { j["notification"] = nullptr; }, "invalid type: null, expected a boolean"},
      {"missing theme and language",
       [](auto& j) {
         // With both gone the error names "theme", which is declared first, although "language"
         // sorts first.
         j.erase("theme");
         j.erase("language");
       },
       "missing field `theme`"},
      {"extra key",
       [](auto& j) {
         j["zzz"] = nlohmann::json::object({{"nested", nullptr}});
       },
       ""},
      // Keys come in byte order: android_* is met before theme.
      {"first bad in byte order",
       [](auto& j) {
         // The two fields expect different types, so the wording tells which was met first: "a
         // boolean" belongs to the android key.
         j["theme"] = 1;
         j["android_haptics"] = 1;
       },
       "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) {
    // A fresh object for each case, so that edits do not add up.
    auto j = full_object();
    c.edit(j);
    auto read = settings_from_json(j);
    if (c.expected.empty()) {
      EXPECT_TRUE(read) << c.name << ": " << read.error().text;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().text, c.expected) << c.name;
    }
  }
  auto j = full_object();
  j.erase("transfer_port");
  // The table only proves that a missing port is accepted; this checks the value it gets.
  EXPECT_EQ(settings_from_json(j)->transfer_port, 7891);
}

TEST(SettingsJson, NonRecordValuesFail) {
  EXPECT_EQ(settings_from_json(nlohmann::json("x")).error().text,
            "invalid type: string \"x\", expected struct Settings");
  EXPECT_EQ(settings_from_json(nlohmann::json(nullptr)).error().text, "invalid type: null, expected struct Settings");
  EXPECT_EQ(settings_from_json(nlohmann::json(true)).error().text,
            "invalid type: boolean `true`, expected struct Settings");
}

}  // namespace
}  // namespace skiff
