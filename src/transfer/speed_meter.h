#pragma once

// Throughput of one transfer. The meter keeps at most 32 samples of a running byte total, and its
// speed spans at least the last 1.5 s once that much history exists. A `ByteFlow` feeds it with
// the bytes as they move (each piece read from a file and sent, each piece taken off a
// connection), so that the speed is that of the bytes on their way, never that of the chunks
// that happened to end: chunks end in bursts, and a total recorded only at their ends measures
// one chunk over the whole time since the last burst.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>

namespace skiff {

// How long a running transfer may move no byte before the speed it reported last no longer
// holds. Speeds are reported as bytes move, at least every 320 ms while they do, so a few
// seconds without any report mean that nothing arrives or leaves.
inline constexpr std::chrono::milliseconds kStalledAfter{3000};

class SpeedMeter {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t kMaxSamples = 32;
  static constexpr std::chrono::milliseconds kWindow{1500};
  static constexpr std::chrono::milliseconds kMinElapsed{250};
  // Samples closer together are one: the newer replaces the newest one kept, so that samples
  // taken with every piece still leave the 32 kept spanning the whole window.
  static constexpr std::chrono::milliseconds kMinSpacing{50};
  static_assert(kMinSpacing * (kMaxSamples - 2) >= kWindow);

  explicit SpeedMeter(std::uint64_t start_total) : SpeedMeter(start_total, Clock::now()) {}
  SpeedMeter(std::uint64_t start_total, Clock::time_point now) { record(start_total, now); }

  // Adds a sample of the running byte total and answers bytes per second. A sample that follows
  // the newest one by kStalledAfter or more starts a new series: a window across a time in which
  // nothing moved would measure the stall, not the bytes moving again.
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

// The bytes of one transfer counted as they move, by any of the tasks that move them, and their
// speed as of the last ones counted. Thread-safe; its lock is never held across an await.
class ByteFlow {
 public:
  using Clock = SpeedMeter::Clock;

  explicit ByteFlow(Clock::time_point now = Clock::now());
  ByteFlow(const ByteFlow&) = delete;
  ByteFlow& operator=(const ByteFlow&) = delete;

  void add(std::uint64_t bytes, Clock::time_point now = Clock::now());
  // Bytes counted so far.
  std::uint64_t moved() const;
  // Bytes per second as of the last bytes counted; 0 before the meter has measured, and once
  // kStalledAfter has passed without a byte.
  std::uint64_t speed(Clock::time_point now = Clock::now()) const;
  // A new series: the speed spans only the bytes counted from `now` on.
  void restart(Clock::time_point now = Clock::now());
  // Whether the caller, having moved bytes, is the one to report them: at most once per
  // `period`, and not before a period has passed since the first call, so that a transfer that
  // ends within it (a small file) costs no report besides its own end.
  bool take_report_turn(Clock::duration period, Clock::time_point now = Clock::now());

 private:
  mutable std::mutex mutex_;
  SpeedMeter meter_;
  std::uint64_t moved_ = 0;
  std::uint64_t speed_ = 0;
  Clock::time_point last_moved_;
  static constexpr Clock::rep kNoTurnYet = std::numeric_limits<Clock::rep>::min();
  std::atomic<Clock::rep> next_report_{kNoTurnYet};
};

}  // namespace skiff
