/*
 * Checks that SpeedLimiter spaces upload pieces along one shared schedule. Each piece reserves the
 * next slot, as long as its bytes take at the limit, and sleeps until that slot begins. Most tests
 * use ManualClock, where sleeping takes no time, so the recorded waits show the schedule exactly;
 * the last test uses real time because it aborts a sleep that is under way.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <mutex>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "support/scripted_runtime.h"
#include "transfer/send/speed_limiter.h"

namespace skiff {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using TimePoint = LimiterClock::TimePoint;

// An eighth of kOneMib, so one piece takes 125 ms at 1 MiB per second.
constexpr std::uint64_t kPiece = 131'072;
constexpr std::uint64_t kOneMib = 1'048'576;

// Time stands still until the test moves it; a sleep returns at once and records when the piece
// would have started.
class ManualClock final : public LimiterClock {
 public:
  TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  // The lock is held until co_return, which is fine because nothing in between suspends. The time
  // is left alone, so waits of successive pieces are all measured from the same instant and grow.
  asio::awaitable<void> sleep_for(std::chrono::nanoseconds wait) override {
    std::lock_guard lock(mutex_);
    waits_.push_back(wait);
    co_return;
  }
  void advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }
  std::vector<std::chrono::nanoseconds> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }
  // Must equal the starting value of now_, as the tests express the schedule relative to it.
  TimePoint origin() const { return TimePoint{} + 1000s; }

 private:
  mutable std::mutex mutex_;
  TimePoint now_ = TimePoint{} + 1000s;
  std::vector<std::chrono::nanoseconds> waits_;
};

class SpeedLimiterTest : public testing::Test {
 protected:
  // Asks for the pieces one after another. The limiter is taken by reference, so it has to outlive
  // the coroutine; the tests wait for the end before it goes out of scope.
  asio::awaitable<void> pieces(SpeedLimiter& limiter, int count, std::uint64_t bytes = kPiece) {
    for (int i = 0; i < count; ++i) co_await throttle_upload(limiter, bytes);
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  test::ScriptedRuntime runtime_{3};
};

TEST_F(SpeedLimiterTest, NoLimitAndEmptyPiecesNeverWaitNorMoveTheSchedule) {
  SpeedLimiter limiter(0, clock_);
  runtime_.run(pieces(limiter, 5));
  EXPECT_TRUE(clock_->waits().empty());
  // The schedule starts at the clock's time on construction and stays there, since a limit of 0
  // reserves nothing.
  EXPECT_EQ(limiter.next_free(), clock_->origin());

  SpeedLimiter limited(kOneMib, clock_);
  runtime_.run(pieces(limited, 3, 0));
  EXPECT_TRUE(clock_->waits().empty());
  EXPECT_EQ(limited.next_free(), clock_->origin());
}

TEST_F(SpeedLimiterTest, OneMibPerSecondSpacesPiecesAnEighthOfASecondApart) {
  SpeedLimiter limiter(upload_limit_bytes_per_second(1), clock_);
  runtime_.run(pieces(limiter, 8));
  // The first piece goes at once; each later one waits for the slots reserved before it.
  const auto waits = clock_->waits();
  ASSERT_EQ(waits.size(), 7u);
  // Waits run from 125 ms for the second piece to 875 ms for the eighth, whose slot ends at the
  // full second checked below.
  for (std::size_t i = 0; i < waits.size(); ++i) EXPECT_EQ(waits[i], 125ms * (i + 1)) << i;
  EXPECT_EQ(limiter.next_free(), clock_->origin() + 1s);
}

TEST_F(SpeedLimiterTest, ConcurrentUploadsShareOneTimeLine) {
  SpeedLimiter limiter(upload_limit_bytes_per_second(1), clock_);
  auto a = runtime_.start(pieces(limiter, 4));
  auto b = runtime_.start(pieces(limiter, 4));
  auto c = runtime_.start(pieces(limiter, 4));
  a.get();
  b.get();
  c.get();
  auto waits = clock_->waits();
  std::sort(waits.begin(), waits.end());
  // Twelve pieces in all, one of which starts at once. Sorted, the others must give 125 to 1,375
  // ms without gaps or repeats, so no two uploads got the same slot.
  ASSERT_EQ(waits.size(), 11u);
  for (std::size_t i = 0; i < waits.size(); ++i) EXPECT_EQ(waits[i], 125ms * (i + 1)) << i;
}

TEST_F(SpeedLimiterTest, IdleTimeIsNotSavedUp) {
  SpeedLimiter limiter(upload_limit_bytes_per_second(1), clock_);
  runtime_.run(pieces(limiter, 4));  // backlog until +0.5 s
  clock_->advance(5s);
  runtime_.run(pieces(limiter, 2));
  const auto waits = clock_->waits();
  // Three waits from the first four pieces and one from the last two. The backlog ended at 0.5 s,
  // so at 5 s the schedule moves up to now.
  ASSERT_EQ(waits.size(), 4u) << "the first piece after the idle time goes at once";
  EXPECT_EQ(waits.back(), 125ms) << "a long pause gives no burst beyond one piece";
}

TEST_F(SpeedLimiterTest, HugeLimitGivesZeroDurations) {
  // 2^44 MiB is 2^64 bytes, one more than 64 bits can hold, so the result is capped. One MiB less
  // still fits and is converted exactly.
  EXPECT_EQ(upload_limit_bytes_per_second(std::uint64_t{1} << 44), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(upload_limit_bytes_per_second((std::uint64_t{1} << 44) - 1), ((std::uint64_t{1} << 44) - 1) * kOneMib);
  SpeedLimiter limiter(upload_limit_bytes_per_second(std::uint64_t{1} << 50), clock_);
  clock_->advance(3s);
  runtime_.run(pieces(limiter, 10));
  EXPECT_TRUE(clock_->waits().empty());
  EXPECT_EQ(limiter.next_free(), clock_->origin() + 3s) << "the lock was taken and the schedule set to now";
}

TEST_F(SpeedLimiterTest, ChangingTheLimitRestartsTheScheduleFromNow) {
  SpeedLimiter limiter(upload_limit_bytes_per_second(1), clock_);
  runtime_.run(pieces(limiter, 9));  // reserved until +1.125 s
  clock_->advance(100ms);
  // set_limit takes MiB per second while limit() returns bytes. The backlog reserved at the old
  // rate is dropped.
  limiter.set_limit(2);
  EXPECT_EQ(limiter.limit(), 2 * kOneMib);
  EXPECT_EQ(limiter.next_free(), clock_->origin() + 100ms);
  runtime_.run(pieces(limiter, 2));
  const auto waits = clock_->waits();
  // Eight waits from the first nine pieces, plus one now: the first piece after the change goes at
  // once, and the second waits 131,072 / 2,097,152 s = 62.5 ms.
  ASSERT_EQ(waits.size(), 9u);
  EXPECT_EQ(waits.back(), 62'500us) << "scheduled from the change with the new limit";
}

TEST(SpeedLimiterRealClock, AnAbortedPieceKeepsItsSlot) {
  test::ScriptedRuntime runtime(1);
  SpeedLimiter limiter(upload_limit_bytes_per_second(1));
  auto throttle = [](SpeedLimiter& l, int n) -> asio::awaitable<void> {
    for (int i = 0; i < n; ++i) co_await l.throttle(kPiece);
  };
  // The first piece reserves [0, 125 ms); the second sleeps for [125, 250 ms) and is aborted.
  const auto start = std::chrono::steady_clock::now();
  runtime.run(throttle(limiter, 1));
  asio::cancellation_signal abort;
  std::promise<void> ended;
  asio::co_spawn(runtime.executor(), throttle(limiter, 1),
                 asio::bind_cancellation_slot(abort.slot(), [&ended](std::exception_ptr) { ended.set_value(); }));
  // Gives the second piece time to reserve its slot and fall asleep; an abort before that would
  // leave nothing to keep.
  std::this_thread::sleep_for(20ms);
  // A cancellation signal is not thread-safe, so it is emitted on the executor the coroutine runs
  // on rather than from the test's thread.
  asio::post(runtime.executor(), [&abort] { abort.emit(asio::cancellation_type::terminal); });
  // The coroutine must have ended before the signal and the promise, both locals, go away.
  ended.get_future().get();

  runtime.run(throttle(limiter, 1));
  // Had the aborted piece given its slot back, the third would start at 125 ms already.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms) << "the next piece waits until that slot has passed";
}

}  // namespace
}  // namespace skiff
