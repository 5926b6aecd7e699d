// get_settings, update_settings and set_device_name through the dispatcher: the port rules, the
// server moving or staying, the rollbacks, the live copies, the texts.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "command_fixture.h"
#include "db/settings_rows.h"
#include "discovery/discovery_service.h"
#include "support/db_test_util.h"

namespace skiff::test {
namespace {

// Builds each update from the stored record, so a test names only the fields it changes. The tests
// then compare the places a setting lives in: the stored row, the running server, the discovery
// state and the recording surface.
class SettingsCommands : public CommandTest {
 protected:
  // update_settings with the stored record changed by `change`.
  Answer update(const std::function<void(Settings&)>& change) {
    // The command takes a whole record and refuses one with a field missing, so the unchanged
    // fields have to be sent along.
    Settings settings = stored_settings();
    change(settings);
    return call("update_settings", R"({"settings":)" + settings_to_json(settings) + "}");
  }
  std::string update_refused(const std::function<void(Settings&)>& change) { return rejection_text(update(change)); }
  // The port as discovery tells it to others, read apart from server_port() and the stored record
  // because a failed change must leave all three alike.
  std::uint16_t presence_port() {
    auto answer = call("get_device_presence_info");
    return nlohmann::json::parse(answer.json).at("port").get<std::uint16_t>();
  }
};

TEST_F(SettingsCommands, GetSettingsAnswersTheStoredRecordAndIgnoresExtraKeys) {
  auto answer = call("get_settings", R"({"anything":[1,2]})");
  ASSERT_TRUE(answer.ok) << answer.json;
  // Compared as text, so the order of the keys counts too; the next check pins device_id as the
  // first.
  EXPECT_EQ(answer.json, settings_to_json(stored_settings()));
  EXPECT_EQ(answer.json.rfind(R"({"device_id":")", 0), 0u);
}

TEST_F(SettingsCommands, PortRulesApplyWhetherOrNotThePortChanged) {
  struct Case {
    std::uint16_t port;
    const char* refusal;  // none: accepted
  };
  // The refusals come first, while the server is still on its first port. 1024 and 65535 are the
  // two ends of the accepted range, and 7890 lies inside it but is refused because discovery uses
  // it.
  const Case cases[] = {
      {1023, "传输端口必须在 1024-65535 之间"},
      {0, "传输端口必须在 1024-65535 之间"},
      {7890, "端口 7890 已用于设备发现，请选择其他传输端口"},
      {1024, nullptr},
      {65535, nullptr},
  };
  for (const auto& c : cases) {
    const Settings before = stored_settings();
    auto answer = update([&](Settings& s) { s.transfer_port = c.port; });
    if (c.refusal) {
      EXPECT_EQ(rejection_text(answer), c.refusal) << c.port;
      // The whole record is compared, so a refused port may not leave some other field changed
      // either.
      EXPECT_EQ(stored_settings(), before) << c.port;
      continue;
    }
    ASSERT_TRUE(answer.ok) << c.port << " " << answer.json;
    EXPECT_EQ(answer.json, "null");
    EXPECT_EQ(stored_settings().transfer_port, c.port);
    EXPECT_EQ(server_port(), c.port);
    EXPECT_EQ(presence_port(), c.port);
    EXPECT_TRUE(health_answers(c.port)) << c.port;
    // The move was announced once, with the new port.
    auto datagrams = trap_.take();
    // Taking the datagrams also empties the trap, so each accepted port is checked against its own
    // single announcement.
    ASSERT_EQ(datagrams.size(), 1u) << c.port;
    EXPECT_NE(datagrams[0].find("\"port\":" + std::to_string(c.port)), std::string::npos) << datagrams[0];
  }
  // The same refusal when the stored port already is the refused value.
  auto raw_settings = nlohmann::json::parse(settings_to_json(stored_settings()));
  // 65536 is one more than a 16-bit port can hold, so the Settings type cannot carry it and the
  // JSON is edited instead. The refusal comes from reading the arguments, before the port rules
  // apply.
  raw_settings["transfer_port"] = 65536;
  EXPECT_EQ(refused("update_settings", R"({"settings":)" + raw_settings.dump() + "}"),
            "invalid args `settings` for command `update_settings`: invalid value: integer `65536`, expected u16");
  EXPECT_EQ(refused("update_settings", "{}"),
            "invalid args `settings` for command `update_settings`: command update_settings missing required key "
            "settings");
  // A valid port again, so that the missing theme is the only fault left in the record.
  raw_settings["transfer_port"] = 4000;
  raw_settings.erase("theme");
  EXPECT_EQ(refused("update_settings", R"({"settings":)" + raw_settings.dump() + "}"),
            "invalid args `settings` for command `update_settings`: missing field `theme`");
}

TEST_F(SettingsCommands, APortChangeWaitsForActiveTransfersButTheSamePortDoesNot) {
  // A paused file counts as active although no bytes are moving.
  put_in_memory(make_file_message("m1", "peer", "paused"));
  // This port is free, so the refusal below comes from the transfer and not from a failed bind.
  const std::uint16_t other = free_loopback_port();
  EXPECT_EQ(update_refused([&](Settings& s) { s.transfer_port = other; }),
            "有传输任务正在进行，请在传输完成或取消后修改端口");
  EXPECT_EQ(stored_settings().transfer_port, first_port_);
  EXPECT_EQ(server_port(), first_port_);
  EXPECT_EQ(presence_port(), first_port_);

  // The record still carries the old port; as it equals the current one, the paused transfer does
  // not stand in the way of saving the theme.
  auto kept = update([](Settings& s) { s.theme = "dark"; });
  ASSERT_TRUE(kept.ok) << kept.json;
  EXPECT_EQ(stored_settings().theme, "dark");
  EXPECT_EQ(server_port(), first_port_);
  EXPECT_TRUE(trap_.take().empty());  // nothing to announce

  // A finished file does not hold the port.
  put_in_memory(make_file_message("m1", "peer", "completed"));
  // The message with the same id now reads completed, and the very change refused above goes
  // through.
  ASSERT_TRUE(update([&](Settings& s) { s.transfer_port = other; }).ok);
  EXPECT_EQ(server_port(), other);
}

TEST_F(SettingsCommands, AHeldPortRestoresTheOldRecordKeepsTheServerAndUndoesAutostart) {
  // Another program listens on the new port.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor listens until the test ends, so the
  // server's attempt to bind that port fails.
  boost::asio::ip::tcp::acceptor holder(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const std::uint16_t held = holder.local_endpoint().port();
  const Settings before = stored_settings();
  ASSERT_FALSE(before.auto_start);

  // Three fields change at once, so the test can tell whether autostart and the name are put back
  // along with the port.
  const std::string text = update_refused([&](Settings& s) {
    s.transfer_port = held;
    s.auto_start = true;
    s.device_name = "Renamed";
  });
  EXPECT_EQ(text, "传输端口 " + std::to_string(held) + " 不可用：Failed to bind transfer server on port " +
                      std::to_string(held));
  // The answer shows no system text; the log line keeps it.
  EXPECT_EQ(console_->count_err("Transfer port change refused: Failed to bind transfer server on port " +
                                std::to_string(held) + ": Address already in use (os error 98)"),
            1u);
  EXPECT_EQ(stored_settings(), before);
  EXPECT_EQ(server_port(), first_port_);
  // A stored port alone would not prove that the old server still runs, so it has to answer a
  // request.
  EXPECT_TRUE(health_answers(first_port_));
  EXPECT_EQ(presence_port(), first_port_);
  EXPECT_EQ(surface_->autostart_calls, 2);  // on, then back off
  EXPECT_FALSE(surface_->autostart_entry_exists());
  EXPECT_EQ(local_device_name(*state_->discovery), "Local");  // no live copy changed
}

TEST_F(SettingsCommands, ASaveFaultRollsBackAutostartAndChangesNothing) {
  const Settings before = stored_settings();
  {
    // The lock covers the update only and is released at the end of the block, before the record
    // is read back.
    WriterLock writer(database_path_);  // no other commit can complete
    EXPECT_EQ(update_refused([](Settings& s) {
                s.auto_start = true;
                s.speed_limit = 9;
              }),
              "Failed to save settings: database is locked (code 5)");
  }
  EXPECT_EQ(stored_settings(), before);
  // The entry is switched on before the save, so the failed save has to switch it off again: two
  // calls.
  EXPECT_EQ(surface_->autostart_calls, 2);
  EXPECT_FALSE(surface_->autostart_entry_exists());
  // The limit asked for was 9. It reaches the limiter only after a successful save, so the limiter
  // still holds 0.
  EXPECT_EQ(state_->transfer_manager->speed_limiter->limit(), 0u);

}

TEST_F(SettingsCommands, AutostartWritesAndRemovesTheEntryAndItsFailureStopsTheSave) {
  ASSERT_TRUE(update([](Settings& s) { s.auto_start = true; }).ok);
  EXPECT_TRUE(surface_->autostart_entry_exists());
  EXPECT_TRUE(stored_settings().auto_start);
  ASSERT_TRUE(update([](Settings& s) { s.theme = "dark"; }).ok);
  EXPECT_EQ(surface_->autostart_calls, 1);  // unchanged: not touched
  ASSERT_TRUE(update([](Settings& s) { s.auto_start = false; }).ok);
  EXPECT_FALSE(surface_->autostart_entry_exists());

  surface_->fail_autostart = true;
  // Autostart runs ahead of the save, so its own error is the answer and the record is not
  // written.
  EXPECT_EQ(update_refused([](Settings& s) { s.auto_start = true; }), "autostart refused");
  EXPECT_FALSE(stored_settings().auto_start);
}

TEST_F(SettingsCommands, LiveCopiesFollowTheSavedRecord) {
  ASSERT_TRUE(update([](Settings& s) { s.speed_limit = 5; }).ok);
  // The setting counts units of 1,048,576 bytes: 5 * 1,048,576 = 5,242,880.
  EXPECT_EQ(state_->transfer_manager->speed_limiter->limit(), 5'242'880u);
  ASSERT_TRUE(update([](Settings& s) { s.speed_limit = std::uint64_t{1} << 44; }).ok);
  // 2^44 * 2^20 is 2^64, one more than 64 bits can hold. The product is capped at the maximum;
  // wrapped around it would be 0, the value that a setting of 0 gives.
  EXPECT_EQ(state_->transfer_manager->speed_limiter->limit(), std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(update([](Settings& s) { s.speed_limit = 0; }).ok);
  EXPECT_EQ(state_->transfer_manager->speed_limiter->limit(), 0u);

  // A blank folder becomes the private one, stored and live.
  state_->discovery->wifi_only = true;
  ASSERT_TRUE(update([](Settings& s) {
                s.download_path = "   ";
                s.device_name = "  Blank edges  ";
              }).ok);
  const std::filesystem::path fallback = data_dir_ / "downloads";
  EXPECT_EQ(stored_settings().download_path, fallback.string());
  EXPECT_TRUE(std::filesystem::is_directory(fallback));
  EXPECT_EQ(live_download_dir(), fallback);
  // Blanks count as no folder in the path, but in the name they are kept as typed.
  EXPECT_EQ(local_device_name(*state_->discovery), "  Blank edges  ");
  // The live flag was set to true by hand before the update, so false here shows that the saved
  // record overwrote it.
  EXPECT_FALSE(state_->discovery->wifi_only.load());
  // A blank path is an ordinary choice of the private folder, so no line is logged, unlike the
  // folder below.
  EXPECT_EQ(console_->count_err("falling back"), 0u);

  // A folder that cannot be created falls back with a line.
  ASSERT_TRUE(update([](Settings& s) { s.download_path = "/proc/no-such/folder"; }).ok);
  // No folder can be created under /proc, and the record keeps the folder really used, not the one
  // asked for.
  EXPECT_EQ(stored_settings().download_path, fallback.string());
  EXPECT_EQ(console_->count_err("Configured download path is not writable, falling back to app data dir: "
                                "/proc/no-such/folder"),
            1u);

  // A new folder is created with its parents.
  const std::filesystem::path nested = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(update([&](Settings& s) { s.download_path = nested.string(); }).ok);
  EXPECT_TRUE(std::filesystem::is_directory(nested));
  EXPECT_EQ(call("get_settings").json, settings_to_json(stored_settings()));
}

TEST_F(SettingsCommands, OnlyALanguageChangeRefreshesTheTray) {
  // The counts below show that a language change touches the tray once and leaves autostart and
  // the server alone.
  ASSERT_TRUE(update([](Settings& s) { s.language = "zh"; }).ok);
  EXPECT_EQ(surface_->tray_calls, 1);
  EXPECT_EQ(surface_->autostart_calls, 0);
  EXPECT_EQ(server_port(), first_port_);
  ASSERT_TRUE(update([](Settings& s) { s.theme = "dark"; }).ok);
  EXPECT_EQ(surface_->tray_calls, 1);

  // A tray that cannot be refreshed costs only a log line; the new language stays saved.
  surface_->fail_tray = true;
  ASSERT_TRUE(update([](Settings& s) { s.language = "en"; }).ok);
  EXPECT_EQ(console_->count_err("Failed to refresh desktop tray language: no tray"), 1u);
  EXPECT_EQ(stored_settings().language, "en");

  // The data folder is needed for every update, even one that changes only the theme, so its
  // failure refuses the command.
  surface_->fail_data_folder = true;
  EXPECT_EQ(update_refused([](Settings& s) { s.theme = "light"; }), "Failed to get app data directory: no data folder here");
}

TEST_F(SettingsCommands, OnlyASavedThemeChangeReachesTheWindow) {
  // Of these three saved updates only the first changes the theme; the second leaves it dark and
  // the third sets dark again, so the window hears of it once.
  ASSERT_TRUE(update([](Settings& s) { s.theme = "dark"; }).ok);
  ASSERT_TRUE(update([](Settings& s) { s.language = "zh"; }).ok);
  ASSERT_TRUE(update([](Settings& s) { s.theme = "dark"; }).ok);
  // The port of discovery gets the whole record refused, so its theme must not reach the window
  // either.
  EXPECT_FALSE(update_refused([](Settings& s) {
                 s.theme = "light";
                 s.transfer_port = 7890;
               }).empty());
  EXPECT_EQ(surface_->themes, std::vector<std::string>{"dark"});
  // The refused update stored nothing, so light is still a change here and is passed on.
  ASSERT_TRUE(update([](Settings& s) { s.theme = "light"; }).ok);
  EXPECT_EQ(surface_->themes, (std::vector<std::string>{"dark", "light"}));
}

TEST_F(SettingsCommands, SetDeviceNameStoresAndAnnouncesTheNameAsReceived) {
  // An empty name is accepted like the others, and neither the stored nor the live name is
  // trimmed.
  for (const std::string name : {"  spaced  ", "", "名前"}) {
    auto answer = call("set_device_name", nlohmann::json{{"name", name}}.dump());
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, "null");
    EXPECT_EQ(stored_settings().device_name, name);
    EXPECT_EQ(local_device_name(*state_->discovery), name);
  }
  EXPECT_EQ(refused("set_device_name", "{}"),
            "invalid args `name` for command `set_device_name`: command set_device_name missing required key name");
  EXPECT_EQ(refused("set_device_name", R"({"name":5})"),
            "invalid args `name` for command `set_device_name`: invalid type: integer `5`, expected a string");
  // The lock is held to the end of the test, so no save can succeed after this line.
  WriterLock writer(database_path_);
  EXPECT_EQ(refused("set_device_name", R"({"name":"x"})"), "Failed to save device name: database is locked (code 5)");
}

// Start-up on a transfer port that another program holds stops with a line that says why.
TEST(StartUp, ATakenTransferPortStopsStartUpWithTheSystemsReason) {
  boost::asio::io_context io;
  // Held for the whole test, so the port is still taken when start-up tries to bind it.
  boost::asio::ip::tcp::acceptor holder(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const std::uint16_t held = holder.local_endpoint().port();
  TempDir dir("skiff-startup");
  AsyncRuntime runtime(2, 1);
  StartupOptions startup;
  startup.data_dir = dir / "data";
  startup.console = std::make_shared<RecordingConsole>();
  // Puts the held port into the settings that start-up uses. The callback refers to locals of this
  // test, which outlive the start_core call.
  startup.adjust = [&](Settings& settings) {
    settings.transfer_port = held;
    settings.download_path = (dir / "received").string();
    return true;
  };
  // Discovery is not run, and its options name only loopback and no targets, so the test needs no
  // network.
  startup.run_discovery = false;
  startup.discovery.bind_address = boost::asio::ip::address_v4::loopback();
  startup.discovery.port = 0;
  startup.discovery.targets = [](bool) { return std::vector<boost::asio::ip::udp::endpoint>{}; };
  startup.server = TransferFixture::loopback_options();

  auto state = start_core(runtime, std::move(startup));
  // Stopped before the checks, because a failed assertion leaves the test at once.
  runtime.stop();
  ASSERT_FALSE(state.has_value());
  // Here the system's reason is part of the error itself, whereas a refused port change in
  // update_settings keeps it for the log.
  EXPECT_EQ(state.error().text, "Failed to start HTTP server: Failed to bind transfer server on port " +
                                    std::to_string(held) + ": Address already in use (os error 98)");
}

}  // namespace
}  // namespace skiff::test
