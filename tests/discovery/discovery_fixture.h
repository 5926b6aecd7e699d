#pragma once

// Shared helpers of the discovery tests: a clock moved by hand, an event sink that counts, and
// services that live on loopback only.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "discovery/discovery_service.h"
#include "util/events.h"

namespace skiff::testing_support {

class ManualClock {
 public:
  Instant now() const { return Instant(MonoClock::duration(ticks_.load())); }
  void advance(MonoClock::duration d) { ticks_ += d.count(); }
  std::function<Instant()> function() const {
    return [this] { return now(); };
  }

 private:
  // Far from the epoch, so that "no stamp" orderings never meet real stamps.
  std::atomic<MonoClock::rep> ticks_{std::chrono::duration_cast<MonoClock::duration>(std::chrono::hours(1000)).count()};
};

class RecordingSink : public EventSink {
 public:
  void emit(std::string_view name, std::string_view payload_json) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(name), std::string(payload_json));
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// An io_context run by one background thread for the life of the object.
class Runtime {
 public:
  Runtime() : work_(boost::asio::make_work_guard(context_)), thread_([this] { context_.run(); }) {}
  ~Runtime() { stop(); }
  void stop() {
    work_.reset();
    context_.stop();
    if (thread_.joinable()) thread_.join();
  }
  boost::asio::any_io_executor executor() { return context_.get_executor(); }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// A service whose sockets are never opened: for the table rules, which touch no socket.
inline std::shared_ptr<DiscoveryService> offline_service(boost::asio::any_io_executor executor,
                                                         std::shared_ptr<EventSink> sink, const ManualClock& clock,
                                                         std::string own_id = "own-device") {
  DiscoveryOptions options;
  options.clock = clock.function();
  options.network =
      NetworkView{[] { return Result<std::vector<platform::InterfaceAddress>>(fail("no list")); },
                  [] { return Result<boost::asio::ip::address_v4>(boost::asio::ip::make_address_v4("192.168.1.20")); }};
  options.targets = [](bool) { return std::vector<boost::asio::ip::udp::endpoint>{}; };
  auto service = std::make_shared<DiscoveryService>(executor, std::move(options));
  service->events = std::move(sink);
  service->device_id = std::move(own_id);
  service->transfer_port = 7891;
  service->device_name.write([](std::string& n) { n = "Local"; });
  return service;
}

// Polls `condition` until it holds or `timeout` passes.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

}  // namespace skiff::testing_support
