/*
 * Turns a running byte total into bytes per second and shares the figure among the tasks of one
 * transfer. ByteFlow's mutex guards the total, the meter and the last speed; report turns go
 * through an atomic of their own and do not take the lock.
 */
#include "transfer/speed_meter.h"

#include <limits>

namespace skiff {

std::uint64_t SpeedMeter::record(std::uint64_t total, Clock::time_point now) {
  if (!samples_.empty() && now >= samples_.back().at + kStalledAfter) samples_.clear();
  Clock::time_point window_start = now - kWindow;
  if (now.time_since_epoch() < kWindow) window_start = now;
  while (samples_.size() > 1 && samples_[1].at < window_start) samples_.pop_front();
  if (samples_.size() >= 2 && now < samples_.back().at + kMinSpacing) {
    samples_.back() = Sample{now, total};
  } else {
    while (samples_.size() >= kMaxSamples) samples_.pop_front();
    samples_.push_back(Sample{now, total});
  }
  if (samples_.size() < 2) return 0;
  auto elapsed = samples_.back().at - samples_.front().at;
  if (elapsed < kMinElapsed) return 0;
  std::uint64_t newest = samples_.back().total;
  std::uint64_t oldest = samples_.front().total;
  // A total that fell counts as nothing moved; the unsigned difference would wrap.
  std::uint64_t moved = newest > oldest ? newest - oldest : 0;
  double seconds = std::chrono::duration<double>(elapsed).count();
  double speed = static_cast<double>(moved) / seconds;
  // Casting a double of 2^64 or more to a 64-bit integer is undefined, so such a speed is capped.
  if (!(speed < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(speed);
}

ByteFlow::ByteFlow(Clock::time_point now) : meter_(0, now), last_moved_(now) {}

void ByteFlow::add(std::uint64_t bytes, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  moved_ += bytes;
  speed_ = meter_.record(moved_, now);
  last_moved_ = now;
}

std::uint64_t ByteFlow::moved() const {
  std::lock_guard lock(mutex_);
  return moved_;
}

std::uint64_t ByteFlow::speed(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  return now >= last_moved_ + kStalledAfter ? 0 : speed_;
}

void ByteFlow::restart(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  meter_.clear();
  meter_.record(moved_, now);
  speed_ = 0;
}

bool ByteFlow::take_report_turn(Clock::duration period, Clock::time_point now) {
  Clock::rep due = next_report_.load();
  const Clock::rep at = now.time_since_epoch().count();
  if (due == kNoTurnYet) {
    next_report_.compare_exchange_strong(due, at + period.count());
    return false;
  }
  while (at >= due) {
    // A failed exchange loads the current value into due, so the loop tests again and two callers
    // cannot win one turn. With a period of 320 ms, a first call at 1000 books 1320 and answers
    // false; a call at 1400 wins and books 1720.
    if (next_report_.compare_exchange_weak(due, at + period.count())) return true;
  }
  return false;
}

}  // namespace skiff
