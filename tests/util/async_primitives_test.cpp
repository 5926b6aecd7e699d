/*
 * Exercises the coroutine locks, semaphore, stop signal, task set, strand helper and blocking pool
 * under contention, on cancellation and at shutdown. Tests either spawn detached coroutines and
 * poll an atomic counter from the test thread, or pass one coroutine to run_sync and take its
 * result. Spawned tasks mostly refer to the test's locals, so a test has to see them finish before
 * it returns. The last test turns this round: its tasks own what they use through shared pointers
 * and are left waiting when their runtime is destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/async_mutex.h"
#include "util/async_runtime.h"
#include "util/async_rw_lock.h"
#include "util/blocking_pool.h"
#include "util/semaphore.h"
#include "util/sleep.h"
#include "util/stop_signal.h"
#include "util/task_set.h"
#include "util/task_strand.h"

namespace skiff {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Coroutines here name their temporaries: GCC 12 destroys a capturing lambda written inside a co_await
// expression twice.
asio::awaitable<void> yield_once() {
  // Posting to the coroutine's own executor queues its resumption instead of going straight on, so
  // other ready work gets a turn. On a runtime with several threads it may resume on another one.
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
}

// Waits on the calling thread until `done` holds, with a generous deadline.
template <class Pred>
bool wait_until(Pred done, std::chrono::seconds deadline = 10s) {
  // The condition is tested before the clock, so one that already holds returns at once. On a
  // time-out the result is false, which lets the caller's ASSERT end the test instead of hanging.
  auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Tracks how many tasks are inside a section at once.
struct Occupancy {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  void enter() {
    // The new value counts the caller in, so a task alone in the section records 1.
    int now = ++inside;
    int seen = most.load();
    // A failed exchange reloads seen, so the loop ends once the stored peak is no lower than now.
    // With now 3 and seen 2, if another thread stores 4 first, the exchange fails, seen becomes 4
    // and the peak stays 4.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
  }
  // Call it while the lock or permit is still held. After the release the next holder may already
  // have entered, and the peak would come out too high.
  void leave() { --inside; }
};

TEST(AsyncMutex, SerialisesHoldersAcrossAwaitsOnManyThreads) {
  AsyncRuntime runtime(8, 1);
  AsyncMutex mutex;
  Occupancy occupancy;
  long counter = 0;  // guarded by the mutex only
  constexpr int kTasks = 64;
  constexpr int kRounds = 50;
  std::atomic<int> finished{0};
  for (int t = 0; t < kTasks; ++t) {
    // The lambda itself is handed over, not the result of calling it: co_spawn keeps it, and so
    // its captures, alive as long as its coroutine runs.
    asio::co_spawn(
        runtime.executor(),
        [&]() -> asio::awaitable<void> {
          for (int r = 0; r < kRounds; ++r) {
            auto guard = co_await mutex.lock();
            occupancy.enter();
            // Reading and writing are split by the await, so a second holder would lose an update:
            // both would read 5 and both would write 6.
            long seen = counter;
            co_await yield_once();  // the lock spans this await
            counter = seen + 1;
            occupancy.leave();
          }
          ++finished;
        },
        asio::detached);
  }
  ASSERT_TRUE(wait_until([&] { return finished == kTasks; }));
  // 64 tasks of 50 rounds give 3200 when no update is lost.
  EXPECT_EQ(counter, kTasks * kRounds);
  EXPECT_EQ(occupancy.most.load(), 1);
}

TEST(AsyncMutex, HandsOwnershipToWaitersInArrivalOrderAndTryLockFailsWhileHeld) {
  // One async thread, so the order in which the tasks queue is set by the yields below and not by
  // a race between threads.
  AsyncRuntime runtime(1, 1);
  AsyncMutex mutex;
  std::vector<int> order;
  // Here the lambda is called at once. That works because the temporary lives to the end of the
  // full expression, and run_sync does not return before the coroutine is done.
  runtime.run_sync([&]() -> asio::awaitable<void> {
    auto first = co_await mutex.lock();
    EXPECT_FALSE(mutex.try_lock().has_value());
    std::atomic<int> done{0};
    for (int i = 0; i < 4; ++i) {
      asio::co_spawn(
          co_await asio::this_coro::executor,
          [&, i]() -> asio::awaitable<void> {
            auto guard = co_await mutex.lock();
            order.push_back(i);
            ++done;
          },
          asio::detached);
      co_await yield_once();  // let task i queue before task i + 1
    }
    // All four tasks are queued by now, so this release starts the chain; each guard passes the
    // lock on when its task ends.
    first.unlock();
    while (done < 4) co_await yield_once();
    EXPECT_TRUE(mutex.try_lock().has_value());
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(AsyncRwLock, ReadersShareWritersExcludeUnderLoad) {
  AsyncRuntime runtime(8, 1);
  AsyncShared<std::vector<int>> shared;
  Occupancy writers;
  std::atomic<int> readers_inside{0};
  std::atomic<bool> overlap{false};
  std::atomic<int> finished{0};
  constexpr int kTasks = 32;
  for (int t = 0; t < kTasks; ++t) {
    asio::co_spawn(
        runtime.executor(),
        [&, t]() -> asio::awaitable<void> {
          for (int r = 0; r < 40; ++r) {
            // Picks one round in four for writing, shifted by task so that readers and writers
            // mix. Task 1 writes in rounds 3, 7 and so on up to 39, which makes 10 of its 40
            // rounds.
            if ((t + r) % 4 == 0) {
              auto access = co_await shared.write();
              writers.enter();
              // Both sides count themselves in before looking at the other's counter, so whichever
              // enters second sees an overlap.
              if (readers_inside > 0) overlap = true;
              access->push_back(t);
              co_await yield_once();
              writers.leave();
            } else {
              auto access = co_await shared.read();
              ++readers_inside;
              if (writers.inside > 0) overlap = true;
              std::size_t size = access->size();
              co_await yield_once();
              EXPECT_EQ(size, access->size());  // no writer slipped in
              --readers_inside;
            }
          }
          ++finished;
        },
        asio::detached);
  }
  ASSERT_TRUE(wait_until([&] { return finished == kTasks; }));
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(writers.most.load(), 1);
  std::size_t total = runtime.run_sync([&]() -> asio::awaitable<std::size_t> {
    auto access = co_await shared.read();
    co_return access->size();
  }());
  // 32 tasks with 10 writes each: 320 elements, one per write.
  EXPECT_EQ(total, static_cast<std::size_t>(kTasks * 40 / 4));
}

TEST(AsyncRwLock, TwoReadersHoldTogetherAndAWaitingWriterHoldsBackLaterReaders) {
  AsyncRuntime runtime(1, 1);
  AsyncRwLock lock;
  std::vector<std::string> events;
  runtime.run_sync([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto reader_a = co_await lock.lock_shared();
    auto reader_b = co_await lock.lock_shared();  // would hang if readers excluded each other
    // The coroutines of this test share one executor on a runtime with one async thread, so a
    // plain int and a plain vector are enough.
    int done = 0;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          auto writer = co_await lock.lock();
          events.push_back("writer");
          ++done;
        },
        asio::detached);
    // Lets the writer reach the lock and queue before the late reader is started.
    co_await yield_once();
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          auto reader = co_await lock.lock_shared();
          events.push_back("late reader");
          ++done;
        },
        asio::detached);
    co_await yield_once();
    // Neither has got in: the writer waits for both readers, and the late reader waits behind the
    // writer although just readers hold the lock.
    EXPECT_TRUE(events.empty());
    reader_a.unlock();
    reader_b.unlock();
    while (done < 2) co_await yield_once();
  }());
  EXPECT_EQ(events, (std::vector<std::string>{"writer", "late reader"}));
}

TEST(Semaphore, NeverLetsMoreThanItsPermitsInAndTryAcquireTakesWithoutWaiting) {
  AsyncRuntime runtime(8, 1);
  Semaphore semaphore(4);
  Occupancy occupancy;
  std::atomic<int> finished{0};
  constexpr int kTasks = 40;
  for (int t = 0; t < kTasks; ++t) {
    asio::co_spawn(
        runtime.executor(),
        [&]() -> asio::awaitable<void> {
          for (int r = 0; r < 20; ++r) {
            // The permit lives to the end of the loop body, so it is given back after leave() and
            // before the next round.
            auto permit = co_await semaphore.acquire();
            EXPECT_TRUE(permit.has_value());
            occupancy.enter();
            co_await yield_once();
            occupancy.leave();
          }
          ++finished;
        },
        asio::detached);
  }
  ASSERT_TRUE(wait_until([&] { return finished == kTasks; }));
  // How many tasks meet inside depends on scheduling, so the upper limit is all that can be
  // asserted.
  EXPECT_LE(occupancy.most.load(), 4);
  // A task raises finished after its last permit has gone out of scope, so all four must be back.
  EXPECT_EQ(semaphore.available(), 4u);

  std::vector<SemaphorePermit> held;
  for (int i = 0; i < 4; ++i) {
    auto permit = semaphore.try_acquire();
    ASSERT_TRUE(permit.has_value());
    held.push_back(std::move(*permit));
  }
  EXPECT_FALSE(semaphore.try_acquire().has_value());
  // Destroying the permit returns it, which makes room for one more.
  held.pop_back();
  EXPECT_TRUE(semaphore.try_acquire().has_value());
}

TEST(Semaphore, CloseRefusesWaitersAndLaterAcquisitionsWhilePermitsOutliveIt) {
  AsyncRuntime runtime(2, 1);
  std::optional<SemaphorePermit> outliving;
  runtime.run_sync([&]() -> asio::awaitable<void> {
    // On the heap so that it can be destroyed while a permit taken from it still exists.
    auto semaphore = std::make_unique<Semaphore>(1);
    // Takes the one permit there is, so the three tasks below have to wait.
    auto held = semaphore->try_acquire();
    EXPECT_TRUE(held.has_value());
    std::atomic<int> refused{0};
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(
          co_await asio::this_coro::executor,
          [&]() -> asio::awaitable<void> {
            auto permit = co_await semaphore->acquire();
            if (!permit && permit.error().text == "semaphore closed") ++refused;
          },
          asio::detached);
    }
    // Gives the tasks time to queue. One that comes after the close is refused as well, so the
    // count reaches 3 either way.
    co_await sleep_for(20ms);
    semaphore->close();
    while (refused < 3) co_await yield_once();
    auto late = co_await semaphore->acquire();
    EXPECT_FALSE(late.has_value());
    EXPECT_FALSE(semaphore->try_acquire().has_value());
    outliving = std::move(held);
    // The waiters use the semaphore by reference, so it may go once all three refusals are
    // counted, not before.
    semaphore.reset();
  }());
  outliving.reset();  // releasing into a destroyed semaphore's state must be safe
}

TEST(StopSignal, FiresOnSendAndWhenTheSenderIsDropped) {
  AsyncRuntime runtime(4, 1);
  // Sending and losing the sender must look the same to a receiver, so both go through the same
  // checks.
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "sender dropped" : "sent");
    auto [sender, receiver] = make_stop_signal();
    std::atomic<int> woken{0};
    for (int i = 0; i < 5; ++i) {
      asio::co_spawn(
          runtime.executor(),
          [&woken, receiver = receiver]() -> asio::awaitable<void> {
            co_await receiver.wait();
            ++woken;
          },
          asio::detached);
    }
    std::this_thread::sleep_for(10ms);  // not a synchronisation: waiters may also come later
    EXPECT_FALSE(receiver.stopped());
    if (drop) {
      // The local takes the sender over and is destroyed at the end of this branch, which is the
      // drop under test.
      StopSender gone = std::move(sender);
    } else {
      sender.send();
      // A second send must do no harm.
      sender.send();
    }
    ASSERT_TRUE(wait_until([&] { return woken == 5; }));
    EXPECT_TRUE(receiver.stopped());
    // Waiting on a signal that has already fired must return too. The receiver is passed as a
    // parameter, so the coroutine's frame holds its own copy.
    runtime.run_sync([](StopReceiver r) -> asio::awaitable<void> { co_await r.wait(); }(receiver));
  }
}

TEST(TaskSet, HandsOverResultsInTheOrderTasksEndAndEndsWithNone) {
  AsyncRuntime runtime(4, 1);
  auto results = runtime.run_sync([]() -> asio::awaitable<std::vector<int>> {
    TaskSet<int> tasks(co_await asio::this_coro::executor);
    // Started out of order on purpose: 60, 10, 30 must come back as 10, 30, 60.
    for (int delay : {60, 10, 30}) {
      // The delay is a parameter and not a capture, because the temporary lambda is gone before
      // the task runs, while parameters are kept in the coroutine's frame.
      tasks.spawn([](int d) -> asio::awaitable<int> {
        co_await sleep_for(std::chrono::milliseconds(d));
        co_return d;
      }(delay));
    }
    std::vector<int> seen;
    // The outer layer is empty once no task is left, which ends the loop; the inner one holds a
    // task's value or its error, hence the double dereference.
    while (auto next = co_await tasks.next()) {
      EXPECT_TRUE(next->has_value());
      seen.push_back(**next);
    }
    EXPECT_EQ(tasks.running(), 0u);
    co_return seen;
  }());
  EXPECT_EQ(results, (std::vector<int>{10, 30, 60}));
}

TEST(TaskSet, AbortAllEndsEveryWaitingTaskWithTaskAborted) {
  AsyncRuntime runtime(4, 1);
  auto texts = runtime.run_sync([]() -> asio::awaitable<std::vector<std::string>> {
    TaskSet<int> tasks(co_await asio::this_coro::executor);
    for (int i = 0; i < 5; ++i) {
      tasks.spawn([]() -> asio::awaitable<int> {
        // Long enough that these tasks can end in time through the abort alone.
        co_await sleep_for(std::chrono::hours(1));
        co_return 1;
      }());
    }
    tasks.spawn([]() -> asio::awaitable<int> {
      throw std::runtime_error("boom");
      // Not reached, but it makes the lambda a coroutine. Without it the exception would be thrown
      // by the call itself, outside the task.
      co_return 0;
    }());
    // Lets the throwing task end by itself first, so that it reports its own error and not the
    // abort.
    co_await sleep_for(10ms);
    tasks.abort_all();
    std::vector<std::string> seen;
    while (auto next = co_await tasks.next()) {
      EXPECT_FALSE(next->has_value());
      if (!next->has_value()) seen.push_back(next->error().text);
    }
    // The order in which aborted tasks end is not fixed. After sorting, "Task aborted" comes
    // before "boom", since capitals sort before small letters.
    std::sort(seen.begin(), seen.end());
    co_return seen;
  }());
  ASSERT_EQ(texts.size(), 6u);
  EXPECT_EQ(texts.front(), "Task aborted");
  EXPECT_EQ(texts.back(), "boom");
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Task aborted"), 5);
}

// A step on a strand of its own answers its value, ends when its caller is canceled, and a
// cancellation that crosses the step's own end touches nothing of it: the caller is canceled
// again and again just as the step ends and goes straight on to its next wait, which takes
// over the slot the cancellation came through (the sanitizers see any use of a freed carrier).
TEST(OnOwnStrand, AnswersEndsWithItsCallerAndACancellationCrossingItsEndTouchesNothing) {
  using namespace asio::experimental::awaitable_operators;
  AsyncRuntime runtime(4, 1);

  auto step = [](std::chrono::microseconds work) -> asio::awaitable<int> {
    co_await sleep_for(work);
    co_return 7;
  };
  auto answered = runtime.run_sync(on_own_strand(step(0us)));
  EXPECT_EQ(answered, 7);

  auto canceled = runtime.run_sync([&]() -> asio::awaitable<std::pair<std::size_t, bool>> {
    auto forever = on_own_strand(step(std::chrono::hours(1)));
    auto soon = sleep_for(1ms);
    // The operator cancels the losing side and then waits for it to end. If the cancellation did
    // not get through to the step on its strand, this line would take the whole hour.
    auto raced = co_await (std::move(forever) || std::move(soon));
    co_return std::pair{raced.index(), true};
  }());
  // Index 1 is the second operand, the short sleep.
  EXPECT_EQ(canceled.first, 1u);

  std::atomic<int> rounds{0};
  auto crossing = [&](unsigned seed) -> asio::awaitable<void> {
    for (unsigned round = 0; round < 400; ++round) {
      // Both times lie between 0 and 59 microseconds, and their distance changes with seed and
      // round. Seed 2 in round 3 gives 53 for both, so step and deadline end almost together.
      const auto at = std::chrono::microseconds((seed * 31 + round * 17) % 60);
      auto work = on_own_strand(step(at));
      auto deadline = sleep_for(std::chrono::microseconds((seed * 7 + round * 13) % 60));
      auto raced = co_await (std::move(work) || std::move(deadline));
      (void)raced;
      co_await yield_once();
      ++rounds;
    }
  };
  std::vector<std::future<void>> callers;
  for (unsigned seed = 0; seed < 8; ++seed) {
    callers.push_back(asio::co_spawn(task_strand(runtime.executor()), crossing(seed), asio::use_future));
  }
  // Waits for every caller and rethrows what it threw. It must come before the test returns, as
  // the coroutines use crossing, step and rounds by reference.
  for (auto& caller : callers) caller.get();
  EXPECT_EQ(rounds.load(), 8 * 400);
}

TEST(BlockingPool, RunsWorkOffTheAsyncThreadsAndResumesOnTheTasksStrand) {
  AsyncRuntime runtime(2, 2);
  auto strand = asio::make_strand(runtime.executor());
  // The inner co_spawn places the body on the strand, and use_awaitable turns its end into
  // something run_sync can wait for.
  auto outcome = runtime.run_sync(asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<std::pair<bool, bool>> {
        auto pool = runtime.blocking()->executor();
        auto on_pool = [pool] { return pool.running_in_this_thread(); };
        bool ran_on_pool = co_await runtime.blocking()->run(on_pool);
        // Being on the strand is not enough: the second half rules out that the coroutine simply
        // went on in the pool's thread.
        bool back_on_strand = strand.running_in_this_thread() && !pool.running_in_this_thread();
        bool thrown = false;
        try {
          // Thrown on a pool thread, the exception has to travel back and come out of the co_await
          // below.
          auto failing = []() -> int { throw std::runtime_error("disk"); };
          co_await runtime.blocking()->run(failing);
        } catch (const std::runtime_error&) {
          // True when the exception arrives on the strand, so this checks its place as well as its
          // arrival.
          thrown = strand.running_in_this_thread();
        }
        co_return std::pair{ran_on_pool && back_on_strand, thrown};
      },
      asio::use_awaitable));
  EXPECT_TRUE(outcome.first);
  EXPECT_TRUE(outcome.second);
}

}  // namespace
}  // namespace skiff

namespace skiff {
namespace {

// Each task of this family holds `alive` and the primitive it waits in, so the primitive's
// queue and the task's frame keep each other: only the runtime's end can free them.
asio::awaitable<void> park_on(std::shared_ptr<Semaphore> never, std::shared_ptr<int> alive,
                              std::shared_ptr<std::atomic<int>> parked) {
  // Raised just before the wait, because nothing after it runs: the callers pass a semaphore
  // without permits.
  ++*parked;
  auto permit = co_await never->acquire();
  (void)alive;
}

asio::awaitable<void> hold_then_park(std::shared_ptr<AsyncMutex> mutex, std::shared_ptr<Semaphore> never,
                                     std::shared_ptr<int> alive, std::shared_ptr<std::atomic<int>> parked) {
  // The lock is taken before park_on raises the count, so a count of 1 tells that the mutex is
  // held. The guard stays in this frame while the task is parked.
  auto guard = co_await mutex->lock();
  co_await park_on(never, alive, parked);
}

asio::awaitable<void> wait_for_lock(std::shared_ptr<AsyncMutex> mutex, std::shared_ptr<int> alive,
                                    std::shared_ptr<std::atomic<int>> parked) {
  (void)alive;
  ++*parked;
  auto guard = co_await mutex->lock();
}

asio::awaitable<void> hold_rw_then_park(std::shared_ptr<AsyncRwLock> lock, std::shared_ptr<Semaphore> never,
                                        std::shared_ptr<int> alive, std::shared_ptr<std::atomic<int>> parked) {
  // Takes the lock for writing, so that a later reader has to queue.
  auto guard = co_await lock->lock();
  co_await park_on(never, alive, parked);
}

asio::awaitable<void> wait_for_reading(std::shared_ptr<AsyncRwLock> lock, std::shared_ptr<int> alive,
                                       std::shared_ptr<std::atomic<int>> parked) {
  (void)alive;
  ++*parked;
  auto guard = co_await lock->lock_shared();
}

asio::awaitable<void> wait_for_stop(std::shared_ptr<std::pair<StopSender, StopReceiver>> signal,
                                    std::shared_ptr<int> alive, std::shared_ptr<std::atomic<int>> parked) {
  (void)alive;
  // Counted before the wait. The shared pair keeps the sender alive beside the receiver; a dropped
  // sender would fire the signal and let the task end.
  ++*parked;
  co_await signal->second.wait();
}

asio::awaitable<void> wait_for_next_task(std::shared_ptr<Semaphore> never, std::shared_ptr<int> alive,
                                         std::shared_ptr<std::atomic<int>> parked) {
  (void)alive;
  auto tasks = std::make_shared<TaskSet<int>>(co_await asio::this_coro::executor);
  auto never_ends = [](std::shared_ptr<Semaphore> sem, std::shared_ptr<TaskSet<int>> set) -> asio::awaitable<int> {
    auto permit = co_await sem->acquire();
    co_return set->running() > 0 ? 1 : 0;
  };
  // The child gets the set it runs in, so set and child keep each other alive, and with no permit
  // to be had the child does not end by itself.
  tasks->spawn(never_ends(never, tasks));
  ++*parked;
  auto next = co_await tasks->next();
}

asio::awaitable<void> queued_behind_busy_pool(std::shared_ptr<BlockingPool> pool, std::shared_ptr<int> alive) {
  (void)alive;
  auto nothing = [] {};
  co_await pool->run(nothing);
}

// A task suspended in a primitive's queue or in the blocking pool's goes when its runtime goes,
// as the runtime's own pending operations do: the frames and all they hold are freed.
TEST(AsyncRuntime, TasksSuspendedInItsPrimitivesOrItsPoolGoWithIt) {
  struct Case {
    const char* name;
    int tasks;  // how many of its tasks tell that they reached their wait
    // A plain function pointer, which lambdas without captures convert to; whatever a case needs
    // comes in through the arguments.
    void (*start)(AsyncRuntime&, std::shared_ptr<int>, std::shared_ptr<std::atomic<int>>);
  };
  const Case cases[] = {
      {"mutex", 2,
       [](AsyncRuntime& runtime, std::shared_ptr<int> alive, std::shared_ptr<std::atomic<int>> parked) {
         auto mutex = std::make_shared<AsyncMutex>();
         auto never = std::make_shared<Semaphore>(0);
         asio::co_spawn(runtime.executor(), hold_then_park(mutex, never, alive, parked), asio::detached);
         // The second task may start once the first holds the mutex. Otherwise it could take the
         // lock itself and end instead of waiting.
         ASSERT_TRUE(wait_until([&] { return *parked == 1; }));
         asio::co_spawn(runtime.executor(), wait_for_lock(mutex, alive, parked), asio::detached);
       }},
      {"read-write lock", 2,
       [](AsyncRuntime& runtime, std::shared_ptr<int> alive, std::shared_ptr<std::atomic<int>> parked) {
         auto lock = std::make_shared<AsyncRwLock>();
         auto never = std::make_shared<Semaphore>(0);
         asio::co_spawn(runtime.executor(), hold_rw_then_park(lock, never, alive, parked), asio::detached);
         // As with the mutex, the writer must be in before the reader is started.
         ASSERT_TRUE(wait_until([&] { return *parked == 1; }));
         asio::co_spawn(runtime.executor(), wait_for_reading(lock, alive, parked), asio::detached);
       }},
      {"semaphore", 1,
       [](AsyncRuntime& runtime, std::shared_ptr<int> alive, std::shared_ptr<std::atomic<int>> parked) {
         asio::co_spawn(runtime.executor(), park_on(std::make_shared<Semaphore>(0), alive, parked), asio::detached);
       }},
      {"stop signal", 1,
       [](AsyncRuntime& runtime, std::shared_ptr<int> alive, std::shared_ptr<std::atomic<int>> parked) {
         auto signal = std::make_shared<std::pair<StopSender, StopReceiver>>(make_stop_signal());
         asio::co_spawn(runtime.executor(), wait_for_stop(signal, alive, parked), asio::detached);
       }},
      {"task set", 1,
       [](AsyncRuntime& runtime, std::shared_ptr<int> alive, std::shared_ptr<std::atomic<int>> parked) {
         auto never = std::make_shared<Semaphore>(0);
         asio::co_spawn(runtime.executor(), wait_for_next_task(never, alive, parked), asio::detached);
       }},
      {"blocking pool", 1,
       [](AsyncRuntime& runtime, std::shared_ptr<int> alive, std::shared_ptr<std::atomic<int>> parked) {
         // The pool's one thread stops its pool from inside a job, once the second job waits
         // behind it; that job is never run.
         std::shared_ptr<BlockingPool> pool = runtime.blocking();
         auto release = std::make_shared<std::atomic<bool>>(false);
         // Captures copies, so the job does not depend on this function's locals, which are gone
         // while it still runs. It raises the count itself, for the task queued behind it cannot.
         auto stopping = [release, executor = pool->executor(), parked] {
           ++*parked;
           while (!*release) std::this_thread::sleep_for(1ms);
           // Stopping the pool from its own thread leaves the queued work unrun, for the runtime's
           // end to clear away.
           executor.context().stop();
         };
         asio::post(pool->executor(), stopping);
         ASSERT_TRUE(wait_until([&] { return *parked == 1; }));
         // Spawned from outside the pool, so even its first step queues behind the busy job. The
         // flag that lets that job go on is set after this line.
         asio::co_spawn(pool->executor(), queued_behind_busy_pool(pool, alive), asio::detached);
         *release = true;
       }},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // Watches the shared int without keeping it alive.
    std::weak_ptr<int> watched;
    {
      auto runtime = std::make_unique<AsyncRuntime>(2, 1);
      auto alive = std::make_shared<int>(0);
      auto parked = std::make_shared<std::atomic<int>>(0);
      watched = alive;
      // Hands the test's own reference over; had it stayed here, the int could not expire within
      // this block.
      row.start(*runtime, std::move(alive), parked);
      ASSERT_TRUE(wait_until([&] { return *parked >= row.tasks; }));
      // Ends the runtime while its tasks are still suspended, which is the moment under test.
      runtime.reset();
    }
    // Expired means that no frame holding the int is left, so one leaked task is enough to fail
    // the case.
    EXPECT_TRUE(watched.expired()) << "a suspended task outlived its runtime";
  }
}

}  // namespace
}  // namespace skiff
