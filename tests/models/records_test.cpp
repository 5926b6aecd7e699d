/*
 * Checks the exact JSON written for devices, chat messages, history pages and presence records;
 * nothing is read back. Whole texts are compared where the key order matters, and fragments where
 * only one field or the join between list items is of interest. Absent optionals must appear as
 * null in their declared place, not vanish.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "models/records.h"

namespace skiff {
namespace {

TEST(DeviceJson, AliasNullBetweenOnlineAndFavourite) {
  Device d{"id", "Phone", "android", "192.168.1.5", 7891, -3, true, std::nullopt, false};
  EXPECT_EQ(device_to_json(d),
            R"({"device_id":"id","device_name":"Phone","device_type":"android","ip":"192.168.1.5","port":7891,)"
            R"("last_seen":-3,"is_online":true,"alias":null,"is_favorite":false})");
  d.alias = "Mine";
  EXPECT_EQ(devices_to_json({d, d}).substr(0, 2), "[{");
  EXPECT_NE(devices_to_json({d}).find(R"("alias":"Mine","is_favorite":false)"), std::string::npos);
  EXPECT_EQ(devices_to_json({}), "[]");
}

TEST(ChatMessageJson, FourteenKeysWithNullOptionals) {
  ChatMessage m;
  m.message_id = "m";
  m.device_id = "d";
  m.file_id = "f";
  // The quotes and the line break must come out escaped.
  m.file_name = "hello \"you\"\n";
  m.file_type = "text";
  m.direction = "send";
  m.status = "completed";
  m.timestamp = 1700000000123;
  EXPECT_EQ(chat_message_to_json(m),
            R"({"message_id":"m","device_id":"d","file_id":"f","file_name":"hello \"you\"\n","file_size":0,)"
            R"("file_type":"text","direction":"send","status":"completed","timestamp":1700000000123,)"
            R"("thumbnail":null,"progress":null,"speed":null,"error":null,"file_path":null})");
}

TEST(ChatMessageJson, ProgressShortestFloatForm) {
  // A float is written with the fewest digits that read back as the same float. Widened to double
  // first, 99.4f would print as about 99.4000015. JSON has no NaN or infinity, so these become
  // null.
  const std::vector<std::pair<std::optional<float>, std::string>> cases = {
      {0.0f, "0.0"},
      {100.0f, "100.0"},
      {99.4f, "99.4"},
      {12.5f, "12.5"},
      {33.333332f, "33.333332"},
      {0.1f, "0.1"},
      {50.0f, "50.0"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {std::nullopt, "null"},
  };
  for (const auto& [progress, text] : cases) {
    ChatMessage m;
    m.progress = progress;
    m.speed = 42;
    const std::string json = chat_message_to_json(m);
    // The speed that follows marks the end of the number; without it "0.1" would also match a
    // longer, unrounded form.
    EXPECT_NE(json.find("\"progress\":" + text + ",\"speed\":42"), std::string::npos) << json;
  }
}

TEST(HistoryPageJson, EmptyPageAndPresence) {
  HistoryPage page;
  page.total_count = 3;
  page.sent_count = 1;
  page.received_count = 2;
  // The largest u64 shows that the size passes through neither a signed integer nor a double.
  page.total_size = 18446744073709551615ull;
  page.has_more = true;
  EXPECT_EQ(history_page_to_json(page), R"({"messages":[],"total_count":3,"sent_count":1,"received_count":2,)"
                                        R"("total_size":18446744073709551615,"has_more":true})");
  page.messages.resize(2);
  const std::string two = history_page_to_json(page);
  EXPECT_EQ(two.rfind("{\"messages\":[{\"message_id\":\"\"", 0), 0u) << two;
  EXPECT_NE(two.find("\"file_path\":null},{\"message_id\""), std::string::npos) << two;
  EXPECT_EQ(presence_info_to_json(PresenceInfo{"id", "Me", "0.0.0.0", 7891}),
            R"({"device_id":"id","device_name":"Me","ip":"0.0.0.0","port":7891})");
}

TEST(ChatMessageJson, InvalidUtf8IsWrittenAsReplacement) {
  ChatMessage m;
  // The literal is split because "\xffb" would be read as one hex escape.
  m.file_name =
      "a\xff"
      "b";
  EXPECT_NE(chat_message_to_json(m).find("\"file_name\":\"a\xEF\xBF\xBD"
                                         "b\""),
            std::string::npos);
}

}  // namespace
}  // namespace skiff
