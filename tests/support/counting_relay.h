#pragma once

// A TCP relay on loopback between a client and a target port that counts the bytes it passes
// towards the target, with the instant of each read: the bytes that really moved, against which a
// test holds the speeds that the two ends report.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace skiff::test {

class CountingRelay {
 public:
  using Clock = std::chrono::steady_clock;

  explicit CountingRelay(std::uint16_t target_port);
  // Cuts every connection and waits for the relay's threads.
  ~CountingRelay();
  CountingRelay(const CountingRelay&) = delete;
  CountingRelay& operator=(const CountingRelay&) = delete;

  std::uint16_t port() const { return port_; }
  // Bytes passed towards the target up to `at`.
  std::uint64_t forwarded_by(Clock::time_point at) const;
  // Bytes per second passed towards the target over the `span` that ends at `at`.
  double rate(Clock::time_point at, std::chrono::milliseconds span) const;

 private:
  void accept_loop();
  void pump(int from, int to, bool counted);
  void count(std::uint64_t bytes);

  std::uint16_t target_port_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
  std::vector<std::pair<Clock::time_point, std::uint64_t>> forwarded_;  // running totals
  std::thread acceptor_;
};

}  // namespace skiff::test
