#pragma once

// Throughput over the recent samples of one transfer: at most 32 samples, and the speed spans
// at least the last 1.5 s once that much history exists.

#include <chrono>
#include <cstdint>
#include <deque>

namespace skiff {

// How long a running transfer may report no progress before the speed it reported last no
// longer holds: twice the time one round of chunk uploads (`round_bytes`, the chunk size times
// the uploads at once) takes at `speed` bytes per second, since progress is reported as chunks
// end; at least kStalledAfterLeast, at most kStalledAfterMost.
inline constexpr std::chrono::milliseconds kStalledAfterLeast{5000};
inline constexpr std::chrono::milliseconds kStalledAfterMost{60000};
std::chrono::milliseconds stalled_after(std::uint64_t speed, std::uint64_t round_bytes);

class SpeedMeter {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t kMaxSamples = 32;
  static constexpr std::chrono::milliseconds kWindow{1500};
  static constexpr std::chrono::milliseconds kMinElapsed{250};

  explicit SpeedMeter(std::uint64_t start_total) : SpeedMeter(start_total, Clock::now()) {}
  SpeedMeter(std::uint64_t start_total, Clock::time_point now) { record(start_total, now); }

  // Adds a sample of the running byte total and answers bytes per second.
  std::uint64_t record(std::uint64_t total) { return record(total, Clock::now()); }
  std::uint64_t record(std::uint64_t total, Clock::time_point now);
  void clear() { samples_.clear(); }

 private:
  struct Sample {
    Clock::time_point at;
    std::uint64_t total;
  };
  std::deque<Sample> samples_;
};

}  // namespace skiff
