#pragma once

// The back end started the way the programs start it (start_core), on loopback only: a
// temporary data folder, the transfer server on a free 127.0.0.1 port, discovery without its
// loops, its datagrams sent to a loopback socket of the test, its clock moved by hand. Commands
// are called through the real dispatcher and table.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "command_client.h"
#include "commands/dispatcher.h"
#include "startup/startup.h"
#include "support/raw_tcp_client.h"
#include "support/temp_dir.h"
#include "support/transfer_fixture.h"

namespace skiff::test {

// The surface: a data folder, an autostart folder inside the sandbox, a tray that counts.
class TestSurface final : public AppHandle {
 public:
  TestSurface(std::filesystem::path data, std::filesystem::path autostart)
      : data_(std::move(data)), autostart_(std::move(autostart)) {}
  Result<std::filesystem::path> app_data_folder() override;
  Status set_autostart(bool enabled) override;
  Status refresh_tray_language(const std::string& language) override;
  void follow_theme(const std::string& theme) override;

  const std::filesystem::path& autostart_folder() const { return autostart_; }
  bool autostart_entry_exists() const;

  std::atomic<int> autostart_calls{0};
  std::atomic<int> tray_calls{0};
  // The themes the window was told to follow, in order.
  std::vector<std::string> themes;
  std::atomic<bool> fail_data_folder{false};
  std::atomic<bool> fail_autostart{false};
  std::atomic<bool> fail_tray{false};

 private:
  std::filesystem::path data_;
  std::filesystem::path autostart_;
};

// A loopback UDP socket that stands for every broadcast target.
class DatagramTrap {
 public:
  DatagramTrap();
  ~DatagramTrap();
  std::uint16_t port() const { return port_; }
  // The datagrams that arrived so far (and are taken out).
  std::vector<std::string> take();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class CommandTest : public ::testing::Test {
 protected:
  CommandTest();
  ~CommandTest() override;

  Answer call(std::string_view name, std::string args = "{}") { return test::call(*dispatcher_, name, std::move(args)); }
  // The rejection text of a call that must fail.
  std::string refused(std::string_view name, std::string args = "{}");

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.run_sync(std::move(task));
  }

  Settings stored_settings();
  void put_live(const Device& device);  // heard just now (by the hand clock)
  void put_in_memory(const ChatMessage& message);
  std::uint16_t server_port() const { return state_->transfer_manager->server_port.load(); }
  bool health_answers(std::uint16_t port);
  std::filesystem::path live_download_dir();

  TempDir dir_{"skiff-commands"};
  std::shared_ptr<RecordingConsole> console_ = std::make_shared<RecordingConsole>();
  std::shared_ptr<RecordingEventSink> events_ = std::make_shared<RecordingEventSink>();
  std::atomic<MonoClock::rep> clock_ticks_{std::chrono::duration_cast<MonoClock::duration>(std::chrono::hours(1000)).count()};
  std::atomic<bool> no_interface_{false};
  DatagramTrap trap_;
  AsyncRuntime runtime_{4, 2};
  std::shared_ptr<TestSurface> surface_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::filesystem::path data_dir_;
  std::filesystem::path database_path_;
  std::uint16_t first_port_ = 0;
};

Device make_device(std::string id, std::string ip, std::int64_t last_seen = 100);
ChatMessage make_file_message(std::string id, std::string device_id, std::string status);

}  // namespace skiff::test
