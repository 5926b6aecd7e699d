#include "transfer/speed_meter.h"

#include <algorithm>
#include <limits>

namespace skiff {

std::chrono::milliseconds stalled_after(std::uint64_t speed, std::uint64_t round_bytes) {
  if (speed == 0) return kStalledAfterMost;
  const double ms = 2.0 * static_cast<double>(round_bytes) * 1000.0 / static_cast<double>(speed);
  const double least = static_cast<double>(kStalledAfterLeast.count());
  const double most = static_cast<double>(kStalledAfterMost.count());
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::clamp(ms, least, most)));
}

std::uint64_t SpeedMeter::record(std::uint64_t total, Clock::time_point now) {
  Clock::time_point window_start = now - kWindow;
  if (now.time_since_epoch() < kWindow) window_start = now;
  while (samples_.size() > 1 && samples_[1].at < window_start) samples_.pop_front();
  while (samples_.size() >= kMaxSamples) samples_.pop_front();
  samples_.push_back(Sample{now, total});
  if (samples_.size() < 2) return 0;
  auto elapsed = samples_.back().at - samples_.front().at;
  if (elapsed < kMinElapsed) return 0;
  std::uint64_t newest = samples_.back().total;
  std::uint64_t oldest = samples_.front().total;
  std::uint64_t moved = newest > oldest ? newest - oldest : 0;
  double seconds = std::chrono::duration<double>(elapsed).count();
  double speed = static_cast<double>(moved) / seconds;
  if (!(speed < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(speed);
}

}  // namespace skiff
