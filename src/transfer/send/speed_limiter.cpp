/*
 * Paces upload pieces by giving them consecutive time slots on one shared schedule. With a limit
 * set, throttle reserves a slot under the mutex, releases it and then sleeps through a replaceable
 * clock until the slot begins. The limit itself is an atomic read without the lock, and changing
 * it also restarts the schedule.
 */
#include "transfer/send/speed_limiter.h"
#include "util/sleep.h"

#include <cmath>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace skiff {

namespace asio = boost::asio;

namespace detail {

class SteadyLimiterClock final : public LimiterClock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  // The qualified name matters: a plain sleep_for would find this member and call itself.
  asio::awaitable<void> sleep_for(std::chrono::nanoseconds wait) override { return skiff::sleep_for(wait); }
};

}  // namespace detail

std::shared_ptr<LimiterClock> steady_limiter_clock() {
  static const std::shared_ptr<LimiterClock> clock = std::make_shared<detail::SteadyLimiterClock>();
  return clock;
}

std::uint64_t upload_limit_bytes_per_second(std::uint64_t speed_limit_mib) {
  // The factor below is 2^20, so from 2^44 on the product would wrap around 64 bits.
  if (speed_limit_mib >= (std::uint64_t{1} << 44)) return std::numeric_limits<std::uint64_t>::max();
  return speed_limit_mib * 1'048'576;
}

SpeedLimiter::SpeedLimiter(std::uint64_t bytes_per_second, std::shared_ptr<LimiterClock> clock)
    : limit_(bytes_per_second), clock_(std::move(clock)), next_free_(clock_->now()) {}

void SpeedLimiter::set_limit(std::uint64_t speed_limit_mib) {
  limit_.store(upload_limit_bytes_per_second(speed_limit_mib));
  const TimePoint now = clock_->now();
  std::lock_guard lock(mutex_);
  // Later pieces forget the slots reserved so far, but a piece already asleep keeps its old wait.
  next_free_ = now;
}

SpeedLimiter::TimePoint SpeedLimiter::next_free() const {
  std::lock_guard lock(mutex_);
  return next_free_;
}

asio::awaitable<void> SpeedLimiter::throttle(std::uint64_t bytes) {
  const std::uint64_t limit = limit_.load();
  if (limit == 0 || bytes == 0) co_return;
  std::chrono::nanoseconds wait{0};
  {
    std::lock_guard lock(mutex_);
    const TimePoint now = clock_->now();
    const TimePoint start = now < next_free_ ? next_free_ : now;
    // At a limit of 1,048,576 a piece of 262,144 bytes takes 0.25 s, so three arriving together on
    // a free schedule wait 0, 0.25 and 0.5 s.
    const double seconds = static_cast<double>(bytes) / static_cast<double>(limit);
    const auto duration = std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
    next_free_ = start + duration;
    wait = start - now;
  }
  if (wait > std::chrono::nanoseconds::zero()) co_await clock_->sleep_for(wait);
}

}  // namespace skiff
