#pragma once

// The commands' world for tests: a transfer engine on a sandbox database (TransferFixture), a
// discovery service whose sockets are never opened and whose live table the test fills, and the
// shared state the commands receive.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "commands/app_state.h"
#include "commands/command_support.h"
#include "discovery/discovery_service.h"
#include "transfer/wire/http_client.h"
#include "support/transfer_fixture.h"

namespace skiff::test {

class CommandFixture {
 public:
  CommandFixture() {
    DiscoveryOptions options;
    options.network = NetworkView{
        [] { return Result<std::vector<platform::InterfaceAddress>>(fail("no list")); },
        [] { return Result<boost::asio::ip::address_v4>(boost::asio::ip::make_address_v4("127.0.0.1")); }};
    options.targets = [](bool) { return std::vector<boost::asio::ip::udp::endpoint>{}; };
    discovery_ = std::make_shared<DiscoveryService>(engine_.runtime().executor(), std::move(options));
    discovery_->events = std::make_shared<NullEventSink>();
    discovery_->device_id = "own-device";
    discovery_->transfer_port = 7891;
    discovery_->device_name.write([](std::string& name) { name = "Own"; });
    state_ = std::make_shared<AppState>();
    state_->discovery = discovery_;
    state_->transfer_manager = engine_.manager();
    // The engine fixture owns the database; the state only borrows it.
    state_->database = std::shared_ptr<Database>(std::shared_ptr<void>(), &engine_.database());
  }

  // A device that announced itself just now (online, seen this instant).
  void add_live(Device device) {
    device.is_online = true;
    const std::string id = device.device_id;
    discovery_->live_devices.write([&](LiveTable& table) { table[id] = device; });
    const Instant now = discovery_->now();
    discovery_->seen_at.write([&](InstantTable& table) { table[id] = now; });
  }
  void remove_live(const std::string& id) {
    discovery_->live_devices.write([&](LiveTable& table) { table.erase(id); });
    discovery_->seen_at.write([&](InstantTable& table) { table.erase(id); });
  }

  static Device peer(std::string id, std::uint16_t port, std::string ip = "127.0.0.1") {
    Device device;
    device.device_id = std::move(id);
    device.device_name = "Peer";
    device.device_type = "desktop";
    device.ip = std::move(ip);
    device.port = port;
    device.last_seen = 1'700'000'000;
    return device;
  }

  // The engine's client from here on waits `real` for every deadline, whatever its time-out,
  // so a peer that never answers is given up at once; `deadlines()` lists the time-outs asked.
  void speed_up_deadlines(std::chrono::milliseconds real) {
    HttpClientOptions options;
    auto asked = asked_;
    options.deadline_wait = [asked, real](std::chrono::milliseconds timeout) {
      std::lock_guard lock(asked->mutex);
      asked->timeouts.push_back(timeout);
      return real;
    };
    engine_.manager()->http_client = std::make_shared<HttpClient>(engine_.runtime().executor(), options);
  }
  std::vector<std::chrono::milliseconds> deadlines() const {
    std::lock_guard lock(asked_->mutex);
    return asked_->timeouts;
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return engine_.run(std::move(task));
  }

  TransferFixture& engine() { return engine_; }
  const std::shared_ptr<AppState>& state() { return state_; }
  DiscoveryService& discovery() { return *discovery_; }

 private:
  struct Deadlines {
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> timeouts;
  };
  std::shared_ptr<Deadlines> asked_ = std::make_shared<Deadlines>();
  TransferFixture engine_;
  std::shared_ptr<DiscoveryService> discovery_;
  std::shared_ptr<AppState> state_;
};

}  // namespace skiff::test
