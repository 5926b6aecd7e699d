// The wrapper every command shares, on a table of test rows: exact name matching, the argument
// readers of every kind with their refusal texts, the first failing argument in row order, a
// call that carries bytes, the shared state before registration, null answers, answers out of
// order and a body that throws.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "command_client.h"
#include "commands/command_rows.h"
#include "commands/dispatcher.h"
#include "util/json.h"

namespace skiff {
namespace {

namespace asio = boost::asio;
using test::call;
using test::rejection_text;

// Gives the dispatcher the AppHandle it is built with: the folder request fails with a text and
// the other two succeed without doing anything, so no desktop is needed.
class NoSurface final : public AppHandle {
 public:
  Result<std::filesystem::path> app_data_folder() override { return fail("no folder here"); }
  Status set_autostart(bool) override { return {}; }
  Status refresh_tray_language(const std::string&) override { return {}; }
};

// Lets a test show that a refused call stopped before its body ran. Bodies run on the runtime's
// threads while the test thread reads the count, hence the atomic.
std::atomic<int> g_body_runs{0};
std::atomic<bool> g_gate_open{false};

// Answers what the wrapper read, as JSON, so each kind's value can be compared.
asio::awaitable<CommandAnswer> echo_body(CommandCall& call) {
  ++g_body_runs;
  json::Writer w;
  w.begin_array();
  // Values come in the row's argument order, one element for each: deviceId d, offset 1 and no
  // query give ["d",1,null].
  for (const auto& value : call.args) {
    std::visit(
        [&w](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) {
            w.str(v);
          } else if constexpr (std::is_same_v<V, std::uint64_t>) {
            w.u64(v);
          } else if constexpr (std::is_same_v<V, std::optional<std::string>>) {
            w.opt_str(v);
          } else if constexpr (std::is_same_v<V, std::optional<std::vector<std::string>>>) {
            // An absent list is written as null and an empty one as [], so the cases can tell the
            // two apart.
            if (!v) {
              w.null();
            } else {
              w.begin_array();
              for (const auto& text : *v) w.str(text);
              w.end_array();
            }
          } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
            w.begin_array();
            for (const auto& text : v) w.str(text);
            w.end_array();
          } else if constexpr (std::is_same_v<V, Settings>) {
            w.raw(settings_to_json(v));
          } else {
            // The remaining types land here, which works for a list whose elements have a
            // message_id. A new argument type of another shape needs its own branch above.
            w.begin_array();
            for (const auto& file : v) w.str(file.message_id);
            w.end_array();
          }
        },
        value);
  }
  w.end_array();
  co_return w.take();
}

asio::awaitable<CommandAnswer> null_body(CommandCall&) {
  ++g_body_runs;
  co_return null_answer();
}

asio::awaitable<CommandAnswer> failing_body(CommandCall&) { co_return fail("Failed to do it: because"); }

asio::awaitable<CommandAnswer> throwing_body(CommandCall&) {
  ++g_body_runs;
  throw std::runtime_error("boom");
  // Not reached, but a co_return is what makes this function a coroutine. Without one it would
  // throw while being called, before there is anything to await.
  co_return null_answer();
}

// Waits, yielding its thread, until the test opens the gate.
asio::awaitable<CommandAnswer> gated_body(CommandCall&) {
  // Each pass of the loop posts back to this executor and so gives its thread to other work
  // between looks at the gate. While the gate stays shut, the call does not answer.
  auto executor = co_await asio::this_coro::executor;
  while (!g_gate_open.load()) co_await asio::post(executor, asio::use_awaitable);
  co_return std::string("\"slow\"");
}

// A row gives the command name, whether it needs the shared state, its arguments in reading order
// and its body. Apart from with_state no row needs the state, so the others can be called before
// one is registered.
std::vector<CommandRow> test_rows() {
  return {
      {"get_settings", false, {}, null_body},
      {"text_arg", false, {{"value", ArgKind::kText}}, echo_body},
      {"u64_arg", false, {{"value", ArgKind::kU64}}, echo_body},
      {"text_or_null_arg", false, {{"value", ArgKind::kTextOrNull}}, echo_body},
      {"texts_or_null_arg", false, {{"value", ArgKind::kTextsOrNull}}, echo_body},
      {"texts_arg", false, {{"value", ArgKind::kTexts}}, echo_body},
      {"settings_arg", false, {{"settings", ArgKind::kSettings}}, echo_body},
      {"files_arg", false, {{"files", ArgKind::kAnnouncedFiles}}, echo_body},
      {"three_args", false, {{"deviceId", ArgKind::kText}, {"offset", ArgKind::kU64}, {"query", ArgKind::kTextOrNull}},
       echo_body},
      {"with_state", true, {{"deviceId", ArgKind::kText}}, null_body},
      {"failing", false, {}, failing_body},
      {"throwing", false, {}, throwing_body},
      {"gated", false, {}, gated_body},
  };
}

class DispatcherTable : public ::testing::Test {
 protected:
  DispatcherTable() : dispatcher_(runtime_.executor(), runtime_.blocking(), std::make_shared<NoSurface>(), options()) {
    // The globals outlive each fixture, so a count or an open gate left by an earlier test in the
    // same process must be cleared here.
    g_body_runs = 0;
    g_gate_open = false;
  }
  static DispatcherOptions options() {
    DispatcherOptions options;
    options.table = test_rows();
    return options;
  }

  // Must stay above dispatcher_: members are built in declaration order, and the dispatcher takes
  // its executors from the runtime. Destruction runs in reverse, so the runtime outlives the
  // dispatcher.
  AsyncRuntime runtime_{2, 1};
  Dispatcher dispatcher_;
};

TEST_F(DispatcherTable, NamesMatchExactlyAndAnUnknownNameRunsNothing) {
  // Covers other letter case, a space at either end, a name one letter short or long, and the
  // empty name. A lookup that trimmed, folded case or compared prefixes would accept one of these.
  for (const std::string name : {"Get_settings", "get_settings ", " get_settings", "GET_SETTINGS", "get_setting",
                                 "get_settingsx", "", "no_such_command"}) {
    // Starts at the opposite of the expected value, so the check proves that the call wrote it.
    bool accepted = true;
    auto answer = test::start_call(dispatcher_, name, "{}", &accepted).get();
    EXPECT_FALSE(accepted) << name;
    EXPECT_EQ(rejection_text(answer), "Command " + name + " not found");
  }
  EXPECT_EQ(g_body_runs, 0);
  bool accepted = false;
  auto answer = test::start_call(dispatcher_, "get_settings", "{}", &accepted).get();
  EXPECT_TRUE(accepted);
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, "null");
}

struct ArgCase {
  const char* command;
  const char* args;
  bool ok;
  const char* expected;  // the answer, or the rejection text
};

const std::string kMax = "18446744073709551615";

TEST_F(DispatcherTable, EachArgumentKindReadsOrRefusesWithTheReadersDescription) {
  // For u64, -1 is an integer out of range and gives invalid value, while 2.5 gives invalid type.
  // The largest u64, 18446744073709551615, is read; one more no longer fits an integer and is
  // refused as the floating point 1.8446744073709552e19. For text, u64 and texts a missing key and
  // a null have different refusals; for the two nullable kinds both are read as null. Keys the row
  // does not name are ignored, whatever they hold.
  const ArgCase cases[] = {
      // text
      {"text_arg", R"({"value":"a b"})", true, R"(["a b"])"},
      {"text_arg", R"({"value":""})", true, R"([""])"},
      {"text_arg", R"({})", false, "invalid args `value` for command `text_arg`: command text_arg missing required key value"},
      {"text_arg", R"({"value":null})", false, "invalid args `value` for command `text_arg`: invalid type: null, expected a string"},
      {"text_arg", R"({"value":5})", false, "invalid args `value` for command `text_arg`: invalid type: integer `5`, expected a string"},
      {"text_arg", R"({"value":["a"]})", false, "invalid args `value` for command `text_arg`: invalid type: sequence, expected a string"},
      {"text_arg", R"({"value":"x","other":1,"more":{"a":[]}})", true, R"(["x"])"},
      // u64
      {"u64_arg", R"({"value":0})", true, "[0]"},
      {"u64_arg", R"({"value":18446744073709551615})", true, "[18446744073709551615]"},
      {"u64_arg", R"({})", false, "invalid args `value` for command `u64_arg`: command u64_arg missing required key value"},
      {"u64_arg", R"({"value":null})", false, "invalid args `value` for command `u64_arg`: invalid type: null, expected u64"},
      {"u64_arg", R"({"value":"5"})", false, "invalid args `value` for command `u64_arg`: invalid type: string \"5\", expected u64"},
      {"u64_arg", R"({"value":-1})", false, "invalid args `value` for command `u64_arg`: invalid value: integer `-1`, expected u64"},
      {"u64_arg", R"({"value":2.5})", false, "invalid args `value` for command `u64_arg`: invalid type: floating point `2.5`, expected u64"},
      {"u64_arg", R"({"value":18446744073709551616})", false,
       "invalid args `value` for command `u64_arg`: invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"u64_arg", R"({"value":true})", false, "invalid args `value` for command `u64_arg`: invalid type: boolean `true`, expected u64"},
      {"u64_arg", R"({"value":7,"extra":-1})", true, "[7]"},
      // text or null
      {"text_or_null_arg", R"({})", true, "[null]"},
      {"text_or_null_arg", R"({"value":null})", true, "[null]"},
      {"text_or_null_arg", R"({"value":"q"})", true, R"(["q"])"},
      {"text_or_null_arg", R"({"value":-1})", false,
       "invalid args `value` for command `text_or_null_arg`: invalid type: integer `-1`, expected a string"},
      // texts or null
      {"texts_or_null_arg", R"({})", true, "[null]"},
      {"texts_or_null_arg", R"({"value":null})", true, "[null]"},
      {"texts_or_null_arg", R"({"value":[]})", true, "[[]]"},
      {"texts_or_null_arg", R"({"value":["a","b"]})", true, R"([["a","b"]])"},
      {"texts_or_null_arg", R"({"value":["a",2.5]})", false,
       "invalid args `value` for command `texts_or_null_arg`: invalid type: floating point `2.5`, expected a string"},
      {"texts_or_null_arg", R"({"value":"a"})", false,
       "invalid args `value` for command `texts_or_null_arg`: invalid type: string \"a\", expected a sequence"},
      // texts
      {"texts_arg", R"({"value":["x"]})", true, R"([["x"]])"},
      {"texts_arg", R"({})", false, "invalid args `value` for command `texts_arg`: command texts_arg missing required key value"},
      {"texts_arg", R"({"value":null})", false, "invalid args `value` for command `texts_arg`: invalid type: null, expected a sequence"},
      // first failure in row order: deviceId, then offset, then query
      {"three_args", R"({})", false, "invalid args `deviceId` for command `three_args`: command three_args missing required key deviceId"},
      {"three_args", R"({"offset":-1,"query":5})", false,
       "invalid args `deviceId` for command `three_args`: command three_args missing required key deviceId"},
      {"three_args", R"({"deviceId":"d","offset":2.5,"query":5})", false,
       "invalid args `offset` for command `three_args`: invalid type: floating point `2.5`, expected u64"},
      {"three_args", R"({"deviceId":"d","offset":1,"query":5})", false,
       "invalid args `query` for command `three_args`: invalid type: integer `5`, expected a string"},
      {"three_args", R"({"deviceId":"d","offset":1})", true, R"(["d",1,null])"},
  };
  for (const auto& c : cases) {
    auto answer = call(dispatcher_, c.command, c.args);
    EXPECT_EQ(answer.ok, c.ok) << c.command << " " << c.args << " -> " << answer.json;
    // The expected column holds raw JSON for an accepted case and plain text for a refused one, so
    // the answer is unwrapped only when a refusal is expected. Expectations rather than assertions
    // let the later cases run after a mismatch.
    EXPECT_EQ(c.ok ? answer.json : rejection_text(answer), c.expected) << c.command << " " << c.args;
  }
}

TEST_F(DispatcherTable, RecordArgumentsUseTheirOwnReaders) {
  const std::string settings = settings_to_json(Settings{});
  // The raw string ends after the colon, so the closing brace of the outer object has to be added
  // behind the settings text.
  auto good = call(dispatcher_, "settings_arg", R"({"settings":)" + settings + "}");
  ASSERT_TRUE(good.ok) << good.json;
  EXPECT_EQ(good.json, "[" + settings + "]");

  // A missing field is refused, not filled with its default. The inner text names the field, while
  // the prefix still names the whole argument.
  auto without_name = nlohmann::json::parse(settings);
  without_name.erase("device_name");
  EXPECT_EQ(rejection_text(call(dispatcher_, "settings_arg", R"({"settings":)" + without_name.dump() + "}")),
            "invalid args `settings` for command `settings_arg`: missing field `device_name`");
  auto big_port = nlohmann::json::parse(settings);
  // One above the largest u16, 65535: the type is right but the range is not, so the text says
  // invalid value.
  big_port["transfer_port"] = 65536;
  EXPECT_EQ(rejection_text(call(dispatcher_, "settings_arg", R"({"settings":)" + big_port.dump() + "}")),
            "invalid args `settings` for command `settings_arg`: invalid value: integer `65536`, expected u16");
  // Searching backwards from position 0 can match nowhere but at the start, so a result of 0 means
  // the text begins like this. The rest of the message is left open.
  EXPECT_EQ(rejection_text(call(dispatcher_, "settings_arg", R"({"settings":null})")).rfind(
                "invalid args `settings` for command `settings_arg`: invalid type: null", 0),
            0u);

  const std::string file =
      R"({"message_id":"m1","file_id":"f1","file_name":"a.txt","file_size":3,"file_type":"document","timestamp":5})";
  // The same file is sent twice and both copies come back, so the reader does not drop duplicates.
  auto files = call(dispatcher_, "files_arg", R"({"files":[)" + file + "," + file + "]}");
  ASSERT_TRUE(files.ok) << files.json;
  EXPECT_EQ(files.json, R"([["m1","m1"]])");
  EXPECT_EQ(call(dispatcher_, "files_arg", R"({"files":[]})").json, "[[]]");
  EXPECT_EQ(rejection_text(call(dispatcher_, "files_arg", R"({"files":[{"message_id":"m1"}]})")),
            "invalid args `files` for command `files_arg`: missing field `file_id`");
  // An empty object is not taken for an empty list, which the call with [] above shows to be
  // accepted.
  EXPECT_EQ(rejection_text(call(dispatcher_, "files_arg", R"({"files":{}})")),
            "invalid args `files` for command `files_arg`: invalid type: map, expected a sequence");
  EXPECT_EQ(rejection_text(call(dispatcher_, "files_arg", R"({})")),
            "invalid args `files` for command `files_arg`: command files_arg missing required key files");
}

TEST_F(DispatcherTable, ABytesPayloadFailsTheFirstArgumentOnly) {
  // No arguments, valid JSON that is not an object, and text that is not JSON all end the same
  // way, refused at the row's first argument. The elements spell out their type because a braced
  // list in a range-for needs one common type.
  for (const std::optional<std::string>& args :
       {std::optional<std::string>(), std::optional<std::string>("[1]"), std::optional<std::string>("not json")}) {
    EXPECT_EQ(rejection_text(call(dispatcher_, "three_args", args)),
              "invalid args `deviceId` for command `three_args`: command three_args expected a value for key deviceId "
              "but the IPC call used a bytes payload");
  }
  // A command without JSON arguments has nothing to refuse.
  auto answer = call(dispatcher_, "get_settings", std::nullopt);
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, "null");
}

TEST_F(DispatcherTable, TheSharedStateIsRefusedUntilRegisteredAndCheckedBeforeArguments) {
  const std::string refused = missing_state_text("with_state");
  EXPECT_NE(refused.find("`state`"), std::string::npos);
  EXPECT_NE(refused.find("with_state"), std::string::npos);
  EXPECT_EQ(rejection_text(call(dispatcher_, "with_state", R"({"deviceId":"d"})")), refused);
  // The deviceId is missing here as well, yet the state refusal wins, so the state is checked
  // before the arguments are read.
  EXPECT_EQ(rejection_text(call(dispatcher_, "with_state", R"({})")), refused);
  EXPECT_EQ(g_body_runs, 0);

  // An empty AppState will do, because null_body does not touch it. Registering after calls have
  // been refused still takes effect for the next one.
  dispatcher_.register_state(std::make_shared<AppState>());
  auto answer = call(dispatcher_, "with_state", R"({"deviceId":"d"})");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, "null");
  EXPECT_EQ(g_body_runs, 1);
}

TEST_F(DispatcherTable, FailuresAndEscapedExceptionsAreRejectionsAndTheRuntimeGoesOn) {
  EXPECT_EQ(rejection_text(call(dispatcher_, "failing")), "Failed to do it: because");
  // The exception's own text goes into the rejection, behind the command's name. The repeat and
  // the get_settings call after it show that an escaped exception does not stop the runtime.
  EXPECT_EQ(rejection_text(call(dispatcher_, "throwing")), "Command throwing failed: boom");
  EXPECT_EQ(rejection_text(call(dispatcher_, "throwing")), "Command throwing failed: boom");
  EXPECT_EQ(call(dispatcher_, "get_settings").json, "null");
}

TEST_F(DispatcherTable, CallsRunConcurrentlyAndMayAnswerOutOfOrder) {
  bool accepted = false;
  auto slow = test::start_call(dispatcher_, "gated", "{}", &accepted);
  EXPECT_TRUE(accepted);  // invoke returned while the body still waits
  auto quick = call(dispatcher_, "text_arg", R"({"value":"quick"})");
  EXPECT_EQ(quick.json, R"(["quick"])");
  // Does not depend on timing: the gate is opened on the next line, so the slow call cannot have
  // finished yet.
  EXPECT_FALSE(slow.ready());
  // Has to come before get(), which would otherwise wait for a body that is itself waiting for the
  // gate.
  g_gate_open = true;
  EXPECT_EQ(slow.get().json, "\"slow\"");
}

}  // namespace
}  // namespace skiff

namespace skiff {
namespace {

TEST(CommandTable, NamesAreUniqueAndOnlyTheFileActionsAndUpdateCheckRunWithoutState) {
  AsyncRuntime runtime(1, 1);
  // No options are passed, so the names do not come from the test rows above.
  Dispatcher dispatcher(runtime.executor(), runtime.blocking(), std::make_shared<NoSurface>());
  const std::vector<std::string> names = dispatcher.command_names();
  std::set<std::string> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), names.size());
  // Only the file actions and the update check run without the shared state.
  for (const auto& row : command_table()) {
    // Checked in both directions: the three named commands must not ask for the state, and every
    // other row must. A new command that runs without it fails here until its name is added.
    EXPECT_EQ(row.needs_state, row.name != "check_for_updates" && row.name != "open_file_location" &&
                                   row.name != "save_text_document")
        << row.name;
  }
}

}  // namespace
}  // namespace skiff
