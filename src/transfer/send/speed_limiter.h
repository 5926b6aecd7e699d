#pragma once

// The upload speed limit shared by every running chunk upload. Pieces of all uploads are laid
// back to back on one time line: each reserves a slot of its size divided by the limit and
// waits until its slot begins. Idle time is never saved up, and a reservation stays even when
// the piece that made it is aborted.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace skiff {

// The clock and timer of the limiter; tests substitute one they control.
class LimiterClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~LimiterClock() = default;
  virtual TimePoint now() const = 0;
  // Suspends the calling task for `wait` (never called with zero).
  virtual boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds wait) = 0;
};

// The monotonic clock and the async runtime's timer.
std::shared_ptr<LimiterClock> steady_limiter_clock();

class SpeedLimiter {
 public:
  using TimePoint = LimiterClock::TimePoint;

  // `bytes_per_second` 0 means no limit; the schedule starts at the clock's present.
  explicit SpeedLimiter(std::uint64_t bytes_per_second, std::shared_ptr<LimiterClock> clock = steady_limiter_clock());
  SpeedLimiter(const SpeedLimiter&) = delete;
  SpeedLimiter& operator=(const SpeedLimiter&) = delete;

  // A new `speed_limit` setting in MiB/s: applies from the next piece on, also in running
  // uploads, and starts the schedule afresh from now.
  void set_limit(std::uint64_t speed_limit_mib);
  std::uint64_t limit() const { return limit_.load(); }
  TimePoint next_free() const;

  // Returns when a piece of `bytes` may be sent. Costs one atomic load when there is no limit.
  boost::asio::awaitable<void> throttle(std::uint64_t bytes);

 private:
  std::atomic<std::uint64_t> limit_;
  std::shared_ptr<LimiterClock> clock_;
  // Held only while a slot is reserved, never across the sleep; no await happens under it.
  mutable std::mutex mutex_;
  TimePoint next_free_;
};

// The `speed_limit` setting (MiB/s) in bytes per second; 2^44 and more give 2^64 - 1.
std::uint64_t upload_limit_bytes_per_second(std::uint64_t speed_limit_mib);

inline boost::asio::awaitable<void> throttle_upload(SpeedLimiter& limiter, std::uint64_t bytes) {
  return limiter.throttle(bytes);
}

}  // namespace skiff
