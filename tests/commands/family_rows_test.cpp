// The rows of texts, history, file actions, transfer control and sending, through the
// dispatcher: each argument missing and mistyped with its text, and one call per row that
// reaches its body.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "command_client.h"
#include "state_fixture.h"
#include "commands/dispatcher.h"
#include "support/scripted_http_server.h"
#include "transfer/wire/send_requests.h"

namespace skiff::test {
namespace {

using nlohmann::json;

// Gives the dispatcher an application handle with no desktop behind it: the folder lookup fails,
// while the autostart and tray calls succeed and do nothing.
class NoSurface final : public AppHandle {
 public:
  Result<std::filesystem::path> app_data_folder() override { return fail("no folder here"); }
  Status set_autostart(bool) override { return {}; }
  Status refresh_tray_language(const std::string&) override { return {}; }
};

class FamilyRows : public ::testing::Test {
 protected:
  FamilyRows()
      : dispatcher_(f_.engine().runtime().executor(), f_.engine().runtime().blocking(),
                    std::make_shared<NoSurface>()) {
    dispatcher_.register_state(f_.state());
  }
  test::Answer invoke(std::string_view name, const json& args) { return call(dispatcher_, name, args.dump()); }
  // Returns the rejection text for a comparison. A call that unexpectedly succeeds is recorded as
  // a failure with its arguments and gives an empty string, so the test goes on to its next check.
  std::string refused(std::string_view name, const json& args) {
    test::Answer answer = invoke(name, args);
    EXPECT_FALSE(answer.ok) << name << " " << args.dump() << " -> " << answer.json;
    return answer.ok ? "" : rejection_text(answer);
  }
  // A refused call gives a null json here. A caller's comparison with nullptr would then still
  // hold, so it is the EXPECT_TRUE inside that makes such a test fail.
  json answered(std::string_view name, const json& args) {
    test::Answer answer = invoke(name, args);
    EXPECT_TRUE(answer.ok) << name << " " << args.dump() << " -> " << answer.json;
    return answer.ok ? json::parse(answer.json) : json();
  }

  // The fixture has to be declared before the dispatcher. Members are built in this order and
  // destroyed in reverse, so the runtime whose executor and blocking pool the dispatcher was given
  // exists before it and outlives it.
  CommandFixture f_;
  Dispatcher dispatcher_;
};

TEST_F(FamilyRows, TheTableHoldsTheThirtyCommandsInOrder) {
  const std::vector<std::string> expected{
      "get_settings",      "update_settings",   "set_device_name",    "get_device_info",
      "get_device_presence_info", "send_text",  "get_devices",        "refresh_devices_now",
      "trigger_discovery", "announce_offline",  "toggle_favorite",    "update_device_alias",
      "delete_device",     "restore_forgotten_devices", "get_chat_history", "get_all_history",
      "get_history_page",  "search_history",    "delete_message",     "clear_history",
      "clear_all_history", "open_file_location", "save_text_document", "pause_transfer",
      "resume_transfer",   "cancel_transfer",   "retry_transfer",     "send_files",
      "predeclare_send_files", "check_for_updates"};
  // Names and order are compared together, so adding, removing or moving a row in the table needs
  // the same change in this list.
  EXPECT_EQ(dispatcher_.command_names(), expected);
}

// The key appears twice in the text. For send_text and text it reads: invalid args `text` for
// command `send_text`: command send_text missing required key text.
std::string missing(const std::string& name, const std::string& key) {
  return "invalid args `" + key + "` for command `" + name + "`: command " + name + " missing required key " + key;
}
// Gives just the beginning of the text. Callers test it with rfind(prefix, 0) == 0, which means
// "starts with", and leave the wording of the type error open.
std::string mistyped_prefix(const std::string& name, const std::string& key) {
  return "invalid args `" + key + "` for command `" + name + "`: ";
}

TEST_F(FamilyRows, EveryArgumentIsRequiredAndTypedInRowOrder) {
  struct Row {
    std::string name;
    std::vector<std::pair<std::string, json>> args;  // key and a good value, in row order
  };
  const json file = {{"message_id", "m"}, {"file_id", "f"},    {"file_name", "n"},
                     {"file_size", 1},    {"file_type", "other"}, {"timestamp", 1}};
  // Optional arguments are left out of these rows, because leaving them out is no error: query of
  // get_history_page and preparedMessageIds of send_files are exercised separately.
  const std::vector<Row> rows{
      {"send_text", {{"deviceId", "d"}, {"text", "t"}}},
      {"get_chat_history", {{"deviceId", "d"}}},
      {"get_history_page", {{"offset", 0}, {"limit", 1}}},
      {"search_history", {{"query", "q"}}},
      {"delete_message", {{"messageId", "m"}}},
      {"clear_history", {{"deviceId", "d"}}},
      {"open_file_location", {{"filePath", "p"}}},
      {"save_text_document", {{"filePath", "p"}, {"text", "t"}}},
      {"pause_transfer", {{"messageId", "m"}}},
      {"resume_transfer", {{"messageId", "m"}}},
      {"cancel_transfer", {{"messageId", "m"}}},
      {"retry_transfer", {{"messageId", "m"}}},
      {"send_files", {{"deviceId", "d"}, {"filePaths", json::array()}}},
      {"predeclare_send_files", {{"deviceId", "d"}, {"files", json::array({file})}}},
  };
  for (const Row& row : rows) {
    for (std::size_t i = 0; i < row.args.size(); ++i) {
      json args = json::object();
      // Supplies good values just for the arguments before the tested one, which pins the order of
      // the checks. For send_text the first round sends {} and expects deviceId to be missing; the
      // second sends deviceId and expects text to be missing.
      for (std::size_t j = 0; j < i; ++j) args[row.args[j].first] = row.args[j].second;
      const std::string& key = row.args[i].first;
      EXPECT_EQ(refused(row.name, args), missing(row.name, key));
      // Picks a value of another JSON type: 7 where a string is wanted, "seven" where a number or
      // array is. Later arguments are still absent, so the wrong type must be reported before they
      // are.
      args[key] = row.args[i].second.is_string() ? json(7) : json("seven");
      EXPECT_EQ(refused(row.name, args).rfind(mistyped_prefix(row.name, key), 0), 0u) << row.name << " " << key;
    }
  }
  // Both values are JSON numbers, yet an offset takes neither a negative nor a fractional one, and
  // the refusal reads like that of a wrong type.
  for (const json& bad : {json(-1), json(2.5)}) {
    EXPECT_EQ(refused("get_history_page", {{"offset", bad}, {"limit", 1}}).rfind(mistyped_prefix("get_history_page", "offset"), 0), 0u);
  }
  // A field missing inside a file entry is reported under the outer argument, files, and not under
  // timestamp.
  json lacking = file;
  lacking.erase("timestamp");
  EXPECT_EQ(refused("predeclare_send_files", {{"deviceId", "d"}, {"files", json::array({lacking})}})
                .rfind(mistyped_prefix("predeclare_send_files", "files"), 0),
            0u);
  // An optional argument is still checked for its type once it is present.
  EXPECT_EQ(refused("send_files", {{"deviceId", "d"}, {"filePaths", json::array()}, {"preparedMessageIds", 3}})
                .rfind(mistyped_prefix("send_files", "preparedMessageIds"), 0),
            0u);
}

TEST_F(FamilyRows, EachRowReachesItsBody) {
  // Sending to an unknown device is no error: the text is queued and the answer is its message id.
  // The history reads below count on this one message, and the delete further down removes it, so
  // the order of the calls matters.
  const std::string id = answered("send_text", {{"deviceId", "nobody"}, {"text", "queued"}});
  EXPECT_EQ(answered("get_chat_history", {{"deviceId", "nobody"}}).size(), 1u);
  EXPECT_EQ(answered("get_all_history", json::object()).size(), 1u);
  // A null query and an absent one both mean no filter, so both calls count the one message.
  EXPECT_EQ(answered("get_history_page", {{"offset", 0}, {"limit", 10}, {"query", nullptr}})["total_count"], 1);
  EXPECT_EQ(answered("get_history_page", {{"offset", 0}, {"limit", 10}})["total_count"], 1);
  EXPECT_EQ(answered("search_history", {{"query", "queue"}}).size(), 1u);
  EXPECT_EQ(refused("pause_transfer", {{"messageId", id}}), "没有找到该设备。请刷新设备列表，确认对方仍在附近后重试");
  EXPECT_EQ(refused("retry_transfer", {{"messageId", "none"}}), "Transfer not found");
  EXPECT_EQ(answered("delete_message", {{"messageId", id}}), nullptr);
  // The same id a second time shows that the first delete really removed the row.
  EXPECT_EQ(refused("delete_message", {{"messageId", id}}), "Message not found");
  EXPECT_EQ(answered("clear_history", {{"deviceId", "nobody"}}), nullptr);
  EXPECT_EQ(answered("clear_all_history", json::object()), nullptr);
  EXPECT_EQ(refused("open_file_location", {{"filePath", ""}}), "文件已被删除或移动，无法打开原始位置");
  const auto document = f_.engine().dir() / "doc.txt";
  EXPECT_EQ(answered("save_text_document", {{"filePath", document.string()}, {"text", "body"}}), nullptr);
  EXPECT_TRUE(std::filesystem::exists(document));
  // The lists are empty in this call and the next, but the device is looked up first, so an
  // unknown device is refused even with nothing to send.
  EXPECT_EQ(refused("send_files", {{"deviceId", "nobody"}, {"filePaths", json::array()}}), "Device is offline");
  EXPECT_EQ(refused("predeclare_send_files", {{"deviceId", "nobody"}, {"files", json::array()}}), "Device is offline");
}

TEST_F(FamilyRows, PredeclareSendsNothingForNoFilesAndNamesAFailedStatus) {
  ScriptedHttpServer peer([](const ScriptedRequest&) { return ScriptedReply{ScriptedReply::Action::kAnswer, 400, "no"}; });
  f_.add_live(CommandFixture::peer("peer", peer.port()));
  // With the device live, an empty list is answered with null before any request goes out, as the
  // peer's request count shows.
  EXPECT_EQ(answered("predeclare_send_files", {{"deviceId", "peer"}, {"files", json::array()}}), nullptr);
  EXPECT_EQ(peer.request_count(), 0u);

  const json file = {{"message_id", "m-1"}, {"file_id", "f-1"},      {"file_name", ""},
                     {"file_size", 5},      {"file_type", "other"}, {"timestamp", 1700000000000}};
  // The empty file_name in this entry is no reason for refusal on this side: the announcement goes
  // out, and the error comes from the peer's 400.
  const std::string text = refused("predeclare_send_files", {{"deviceId", "peer"}, {"files", json::array({file})}});
  EXPECT_EQ(text, "HTTP status 400 Bad Request for url (http://127.0.0.1:" + std::to_string(peer.port()) +
                      "/transfer-announce)");
  ASSERT_EQ(peer.request_count(), 1u);
  const ScriptedRequest request = peer.requests()[0];
  EXPECT_EQ(request.header("X-Device-Id"), "own-device");
  // Both sides are parsed before comparing, so the order of keys in the body does not matter.
  EXPECT_EQ(json::parse(request.body),
            json::parse(R"({"sender_device_id":"own-device","files":[)" + file.dump() + "]}"));

  // The script is replaced while the server runs. A default reply counts as success, so the very
  // call that failed above now answers null.
  peer.set_script([](const ScriptedRequest&) { return ScriptedReply{}; });
  EXPECT_EQ(answered("predeclare_send_files", {{"deviceId", "peer"}, {"files", json::array({file})}}), nullptr);
}

// A peer that takes the announcement and never answers: the command ends at the announcement's
// 12 s time-out (given up at once here) with the client's text for it.
TEST_F(FamilyRows, PredeclareToAPeerThatNeverAnswersEndsAtTheAnnounceTimeOut) {
  ScriptedHttpServer peer([](const ScriptedRequest&) { return ScriptedReply{ScriptedReply::Action::kStall}; });
  f_.add_live(CommandFixture::peer("peer", peer.port()));
  f_.speed_up_deadlines(std::chrono::milliseconds(50));
  const json file = {{"message_id", "m-1"}, {"file_id", "f-1"},      {"file_name", "a.txt"},
                     {"file_size", 5},      {"file_type", "other"}, {"timestamp", 1700000000000}};
  EXPECT_EQ(refused("predeclare_send_files", {{"deviceId", "peer"}, {"files", json::array({file})}}),
            "Request to http://127.0.0.1:" + std::to_string(peer.port()) + "/transfer-announce timed out after 12 s");
  // The shortening affects the wait alone. The deadline asked for is still recorded as
  // kAnnounceTimeout and the text still says 12 s. One deadline and one request also show that the
  // announcement is not retried.
  EXPECT_EQ(f_.deadlines(), std::vector<std::chrono::milliseconds>{kAnnounceTimeout});
  EXPECT_EQ(peer.request_count(), 1u);
}

}  // namespace
}  // namespace skiff::test
