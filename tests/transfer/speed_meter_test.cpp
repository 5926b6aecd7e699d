#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <queue>
#include <random>
#include <tuple>
#include <vector>

#include "support/scripted_runtime.h"
#include "transfer/send/speed_limiter.h"
#include "transfer/speed_meter.h"

// Its own namespace: the unity builds of CI put several test files in one unit.
namespace skiff::speed_meter_test {
namespace {

using namespace std::chrono_literals;
using Clock = SpeedMeter::Clock;

const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);
constexpr std::uint64_t kMib = 1'048'576;
constexpr std::uint64_t kPiece = 131'072;

TEST(SpeedMeter, MeasuresOverTheRecentWindow) {
  SpeedMeter early(7, t0);
  EXPECT_EQ(early.record(1'000'000, t0 + 100ms), 0u);  // under 250 ms of history

  SpeedMeter half(0, t0);
  EXPECT_EQ(half.record(1'048'576, t0 + 500ms), 2'097'152u);

  SpeedMeter window(0, t0);
  window.record(100, t0 + 1s);
  window.record(200, t0 + 2s);
  EXPECT_EQ(window.record(300, t0 + 3s), 100u);  // the sample at 1 s is the newest before the window

  SpeedMeter backwards(1000, t0);
  EXPECT_EQ(backwards.record(10, t0 + 1s), 0u);

  backwards.clear();
  EXPECT_EQ(backwards.record(5000, t0 + 5s), 0u);
}

// A sample for every piece, a thousand a second: the 32 kept still span the window, so the speed
// is that of the last 1.5 s and not of the last few milliseconds (which would be under the 250 ms
// a speed needs, or one burst).
TEST(SpeedMeter, SamplesOfEveryPieceStillSpanTheWholeWindow) {
  SpeedMeter meter(0, t0);
  std::uint64_t total = 0;
  std::uint64_t speed = 0;
  // 1 MiB/s in bursts: 64 KiB at once, then nothing for 62.5 ms, with a sample every millisecond.
  for (int ms = 1; ms <= 3000; ++ms) {
    if (ms % 125 == 0 || ms % 125 == 62) total += 65'536;
    speed = meter.record(total, t0 + std::chrono::milliseconds(ms));
    if (ms >= 1600) {
      EXPECT_NEAR(static_cast<double>(speed), kMib, 0.06 * kMib) << ms << " ms";
    }
  }
}

// After a stall the series starts again: the speed of bytes moving again does not span the time
// in which nothing moved.
TEST(SpeedMeter, BytesMovingAfterAStallAreMeasuredAlone) {
  SpeedMeter meter(0, t0);
  meter.record(kMib, t0 + 1s);
  const Clock::time_point again = t0 + 1s + kStalledAfter;
  EXPECT_EQ(meter.record(kMib + 1000, again), 0u) << "a new series";
  EXPECT_EQ(meter.record(kMib + 1000 + kMib / 2, again + 500ms), kMib);
  // Under the stall time, the window spans the quiet time as it spans any other: from the sample
  // at 1 s, the newest before the window, 1000 bytes in 2.999 s.
  SpeedMeter slow(0, t0);
  slow.record(1000, t0 + 1s);
  EXPECT_EQ(slow.record(2000, t0 + 1s + kStalledAfter - 1ms), 333u);
}

TEST(ByteFlow, ShowsASpeedOnlyWhileBytesMove) {
  ByteFlow flow(t0);
  EXPECT_EQ(flow.speed(t0), 0u);
  for (int i = 1; i <= 16; ++i) flow.add(kPiece, t0 + i * 125ms);  // 1 MiB/s for 2 s
  const Clock::time_point last = t0 + 2s;
  EXPECT_EQ(flow.moved(), 2 * kMib);
  EXPECT_EQ(flow.speed(last), kMib);
  EXPECT_EQ(flow.speed(last + kStalledAfter - 1ms), kMib) << "the speed of the last bytes";
  EXPECT_EQ(flow.speed(last + kStalledAfter), 0u) << "nothing has moved for the stall time";

  // Moving again, the speed comes back once the new series has measured.
  const Clock::time_point again = last + 10s;
  flow.add(kPiece, again);
  EXPECT_EQ(flow.speed(again), 0u);
  for (int i = 1; i <= 3; ++i) flow.add(kPiece, again + i * 125ms);
  EXPECT_EQ(flow.speed(again + 375ms), kMib);

  // A restart (after a pause) measures only what follows it.
  flow.restart(again + 400ms);
  EXPECT_EQ(flow.speed(again + 400ms), 0u);
  flow.add(kPiece * 4, again + 900ms);
  EXPECT_EQ(flow.speed(again + 900ms), kMib);
}

// A small file ends before its first turn comes; after that, one turn per period.
TEST(ByteFlow, GivesOneReportTurnPerPeriodTheFirstAPeriodAfterTheFirstBytes) {
  ByteFlow flow(t0);
  EXPECT_FALSE(flow.take_report_turn(320ms, t0 + 5s));
  EXPECT_FALSE(flow.take_report_turn(320ms, t0 + 5s + 319ms));
  EXPECT_TRUE(flow.take_report_turn(320ms, t0 + 5s + 320ms));
  EXPECT_FALSE(flow.take_report_turn(320ms, t0 + 5s + 639ms));
  EXPECT_TRUE(flow.take_report_turn(320ms, t0 + 5s + 640ms));
  EXPECT_TRUE(flow.take_report_turn(320ms, t0 + 9s));
  EXPECT_FALSE(flow.take_report_turn(320ms, t0 + 9s + 1ms));
}

// The bytes counted, with their instants: the truth a shown speed is held against.
struct MoveLog {
  std::map<Clock::time_point, std::uint64_t> totals;
  std::uint64_t total = 0;

  void add(Clock::time_point at, std::uint64_t bytes) { totals[at] = total += bytes; }
  std::uint64_t by(Clock::time_point at) const {
    auto after = totals.upper_bound(at);
    return after == totals.begin() ? 0 : std::prev(after)->second;
  }
  double per_second(Clock::time_point at, Clock::duration span) const {
    return static_cast<double>(by(at) - by(at - span)) / std::chrono::duration<double>(span).count();
  }
};

// The limiter's clock in simulated time: the test sets the present, and a sleep only notes the
// instant at which the sleeping piece starts.
class SimulatedClock final : public LimiterClock {
 public:
  TimePoint now() const override { return now_; }
  boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds wait) override {
    woken_ = now_ + wait;
    co_return;
  }
  void set(TimePoint now) {
    now_ = now;
    woken_ = now;
  }
  TimePoint woken() const { return woken_; }

 private:
  TimePoint now_ = t0;
  TimePoint woken_ = t0;
};

// What a send job does under a limit: its uploads (three of 4 MiB chunks, or two of 8 MiB) ask
// the shared limiter for each piece of 128 KiB as soon as the one before is sent, and count it in
// the job's flow when it may go; each chunk's answer takes a few milliseconds, and then the next
// chunk starts. The job looks every 320 ms. Every speed it shows once the meter has measured is
// the limit, whichever chunk ends.
TEST(ByteFlow, UploadsUnderALimitShowTheLimitAtEveryLook) {
  struct Row {
    std::uint64_t limit_mib;
    std::uint64_t chunk;
    int uploads;
  };
  const Row rows[] = {{1, 4 * kMib, 3}, {2, 4 * kMib, 3}, {20, 4 * kMib, 3}, {2, 8 * kMib, 2}, {20, 8 * kMib, 2}};
  test::ScriptedRuntime runtime(1);
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.limit_mib) + " MiB/s, chunks of " + std::to_string(row.chunk));
    auto clock = std::make_shared<SimulatedClock>();
    SpeedLimiter limiter(upload_limit_bytes_per_second(row.limit_mib), clock);
    ByteFlow flow(t0);
    MoveLog log;
    std::vector<std::uint64_t> left_in_chunk(static_cast<std::size_t>(row.uploads), row.chunk);
    // Events in time order: an upload asks the limiter for its next piece, or a piece goes.
    enum Kind { kAsk, kGoes };
    using Event = std::tuple<Clock::time_point, Kind, std::size_t>;
    std::priority_queue<Event, std::vector<Event>, std::greater<>> events;
    for (std::size_t i = 0; i < left_in_chunk.size(); ++i) events.push({t0, kAsk, i});
    const double limit = static_cast<double>(upload_limit_bytes_per_second(row.limit_mib));
    const Clock::time_point end = t0 + 12s;
    int looks = 0;
    for (Clock::time_point look = t0 + 320ms; look < end; look += 320ms) {
      while (std::get<0>(events.top()) <= look) {
        auto [at, kind, i] = events.top();
        events.pop();
        if (kind == kAsk) {
          clock->set(at);
          runtime.run(limiter.throttle(kPiece));
          events.push({clock->woken(), kGoes, i});
          continue;
        }
        flow.add(kPiece, at);
        log.add(at, kPiece);
        left_in_chunk[i] -= kPiece;
        Clock::time_point next = at;
        if (left_in_chunk[i] == 0) {
          left_in_chunk[i] = row.chunk;
          next += 4ms;  // the receiver records the chunk and answers; the next request starts
        }
        events.push({next, kAsk, i});
      }
      // The meter has measured over its whole window.
      if (look < t0 + 2s) continue;
      ++looks;
      const double shown = static_cast<double>(flow.speed(look));
      EXPECT_NEAR(shown, limit, 0.03 * limit) << std::chrono::duration<double>(look - t0).count() << " s";
      EXPECT_NEAR(shown, log.per_second(look, 2s), 0.1 * limit);
    }
    EXPECT_GT(looks, 25);
  }
}

// What the receiving side sees of a fast transfer: reads of any size from a few KiB to 256 KiB,
// now several at once, now none for a while, each counted as it comes off its connection. At
// every look the speed is within 10 % of the bytes that came per second over the last seconds.
TEST(ByteFlow, BurstyReadsOfAFastTransferShowTheirRate) {
  std::minstd_rand random(38);
  for (const double rate : {8.0e6, 1.2e8, 1.0e9}) {
    SCOPED_TRACE(rate);
    ByteFlow flow(t0);
    MoveLog log;
    Clock::time_point at = t0;
    Clock::time_point next_look = t0 + 320ms;
    int looks = 0;
    while (at < t0 + 10s) {
      // A clump of one to four reads; the quiet time after it keeps the mean rate.
      const int reads = 1 + static_cast<int>(random() % 4);
      std::uint64_t clump = 0;
      for (int r = 0; r < reads; ++r) {
        const std::uint64_t bytes = 4096 + random() % 258'049;
        clump += bytes;
        flow.add(bytes, at);
        log.add(at, bytes);
        at += std::chrono::microseconds(random() % 200);
      }
      at += std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(clump) / rate * 1e9));
      while (next_look <= at) {
        if (next_look >= t0 + 2s) {
          ++looks;
          const double truth = log.per_second(next_look, 2s);
          EXPECT_NEAR(static_cast<double>(flow.speed(next_look)), truth, 0.1 * truth)
              << std::chrono::duration<double>(next_look - t0).count() << " s";
        }
        next_look += 320ms;
      }
    }
    EXPECT_GT(looks, 20);
  }
}

}  // namespace
}  // namespace skiff::speed_meter_test
