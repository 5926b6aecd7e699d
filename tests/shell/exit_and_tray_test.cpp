/*
 * Checks the tray's texts by language and the offline notice sent when the program ends. A real
 * discovery service is aimed at a loopback socket, and the tests read that socket to see how many
 * notices have left and when. Quitting and the window shell's exit request share a single chance
 * to send, whichever comes first. The state is fetched through a callable, so a test can also end
 * the program before any state exists.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include "discovery/discovery_service.h"
#include "shell/exit_paths.h"
#include "shell/tray_texts.h"
#include "support/transfer_fixture.h"

namespace skiff::shell {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

TEST(TrayTexts, ChineseOnlyForExactlyZh) {
  struct Case {
    const char* language;
    const char* show;
    const char* quit;
    const char* tooltip;
  };
  const Case english{"", "Show window", "Quit", "Skiffdrop - Local transfer is running"};
  // The match is exact: a region suffix, capitals or a leading blank all lead to English, as does
  // an empty language.
  const std::vector<Case> cases{
      {"zh", "显示窗口", "退出", "Skiffdrop - 后台保持连接"},
      {"en", english.show, english.quit, english.tooltip},
      {"", english.show, english.quit, english.tooltip},
      {"zh-CN", english.show, english.quit, english.tooltip},
      {"ZH", english.show, english.quit, english.tooltip},
      {" zh", english.show, english.quit, english.tooltip},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("language \"") + c.language + "\"");
    const auto texts = tray_texts(c.language);
    EXPECT_EQ(texts.show, c.show);
    EXPECT_EQ(texts.quit, c.quit);
    EXPECT_EQ(texts.tooltip, c.tooltip);
  }
}

// A discovery service whose offline notice goes only to a loopback socket of the test.
class ExitPathsTest : public testing::Test {
 protected:
  void SetUp() override {
    listener_.open(udp::v4());
    // Port 0 lets the system pick a free port, which is read back below as the notice's target.
    listener_.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0));
    // Lets received() stop when the queue is empty instead of blocking.
    listener_.non_blocking(true);
    DiscoveryOptions options;
    options.port = 0;
    options.bind_address = asio::ip::address_v4::loopback();
    // The interface list fails on purpose, so the service must be created without it and no real
    // network is involved.
    options.network =
        NetworkView{[] { return Result<std::vector<platform::InterfaceAddress>>(fail("no list")); },
                    [] { return Result<asio::ip::address_v4>(asio::ip::address_v4::loopback()); }};
    const auto target = listener_.local_endpoint();
    options.targets = [target](bool) { return std::vector<udp::endpoint>{target}; };
    // No test here runs io_, so the notice cannot depend on a handler queued there.
    auto service = create_discovery_service(io_.get_executor(), std::make_shared<NullEventSink>(), "exit-device",
                                            "Exit", 7891, options);
    ASSERT_TRUE(service) << service.error().text;
    state_ = std::make_shared<AppState>();
    state_->discovery = *service;
  }

  // Every datagram that has arrived by now, as "type device_id".
  std::vector<std::string> received() {
    std::vector<std::string> out;
    char buffer[2048];
    for (;;) {
      boost::system::error_code ec;
      udp::endpoint from;
      std::size_t n = listener_.receive_from(asio::buffer(buffer), from, 0, ec);
      // An empty queue reports an error on this non-blocking socket, and that ends the loop. What
      // was read is gone, so each call returns only what has come since the last one.
      if (ec) break;
      auto json = nlohmann::json::parse(std::string(buffer, n), nullptr, false);
      out.push_back(json.value("type", "?") + " " + json.value("device_id", "?"));
    }
    return out;
  }

  // Declared before the socket, which is built on it and has to be destroyed first.
  asio::io_context io_;
  udp::socket listener_{io_};
  std::shared_ptr<AppState> state_;
};

TEST_F(ExitPathsTest, QuitThenExitRequestSendsOneNoticeAndExitsOnce) {
  auto console = std::make_shared<test::RecordingConsole>();
  ExitPaths exits([this] { return state_; }, console);
  EXPECT_FALSE(exits.quitting());
  int exits_requested = 0;
  // The callback runs inside quit(), as the count read right after it shows. Reading the socket in
  // the callback also empties it for the later check.
  exits.quit([&] {
    // The notice has left before the exit is asked for.
    EXPECT_EQ(received().size(), static_cast<std::size_t>(kGoodbyeRounds));
    ++exits_requested;
  });
  EXPECT_TRUE(exits.quitting());
  EXPECT_EQ(exits_requested, 1);
  // The window shell's exit request that follows, and a stop signal after it: nothing more.
  exits.on_exit_request();
  // A second quit neither sends again nor calls its callback, so any increment here would be an
  // error.
  exits.quit([&] { ++exits_requested; });
  // Gives a stray late datagram time to arrive before the socket is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(received().empty());
  EXPECT_TRUE(console->err_lines().empty());
}

TEST_F(ExitPathsTest, ExitRequestAloneSendsTheNoticeWithoutQuitting) {
  ExitPaths exits([this] { return state_; }, std::make_shared<test::RecordingConsole>());
  exits.on_exit_request();
  auto datagrams = received();
  ASSERT_EQ(datagrams.size(), static_cast<std::size_t>(kGoodbyeRounds));
  for (const auto& d : datagrams) EXPECT_EQ(d, "device_offline exit-device");
  // An exit request uses up the notice but does not mark the program as quitting.
  EXPECT_FALSE(exits.quitting());
  // An empty callback is accepted, and the notice already sent is not repeated.
  exits.quit(nullptr);
  EXPECT_TRUE(received().empty());
}

TEST_F(ExitPathsTest, NoStateNoNoticeAndNothingWritten) {
  auto console = std::make_shared<test::RecordingConsole>();
  std::shared_ptr<AppState> none;
  // Captured by reference, so the assignment further down changes what the next lookup returns.
  ExitPaths exits([&] { return none; }, console);
  bool asked = false;
  exits.quit([&] { asked = true; });
  // Registered later: the notice chance has passed, as the program is already ending.
  none = state_;
  // A state is there now, yet the earlier quit has used up the one chance although it had nothing
  // to send.
  exits.on_exit_request();
  EXPECT_TRUE(asked);
  EXPECT_TRUE(received().empty());
  EXPECT_TRUE(console->err_lines().empty());
  EXPECT_TRUE(console->out_lines().empty());
}

}  // namespace
}  // namespace skiff::shell
