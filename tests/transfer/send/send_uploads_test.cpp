/*
 * Drives UploadTasks and join_chunk_uploads with timers in place of real uploads. Each test body
 * is a coroutine that spawns tasks and then joins them, getting one outcome per wait: a finished
 * upload, an exception, an interruption by the control's flags, a due report, or no task left.
 * Uploads outlive a wait that ends early, so a body either joins again or aborts and drains them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/scripted_runtime.h"
#include "transfer/send/send_uploads.h"

namespace skiff {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using JoinKind = UploadJoin::Kind;

// Plays an upload that succeeds after the given time; the index lets a test tell which one was
// collected.
asio::awaitable<Result<ChunkUploadOutcome>> finish_after(std::chrono::milliseconds wait, std::uint64_t index) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(asio::use_awaitable);
  co_return ChunkUploadOutcome{ChunkUploadOutcome::Kind::kUploaded, false, index, 10};
}

asio::awaitable<Result<ChunkUploadOutcome>> throw_now() {
  throw std::runtime_error("upload blew up");
  // Never reached, but it makes this function a coroutine. Without it the exception would be
  // thrown at the call, before spawn had a task, instead of inside the task.
  co_return ChunkUploadOutcome{};
}

class UploadTasksTest : public testing::Test {
 protected:
  test::ScriptedRuntime runtime_{3};
  std::shared_ptr<JobControl> control_ = std::make_shared<JobControl>();
};

TEST_F(UploadTasksTest, CollectsUploadsInTheOrderTheyEnd) {
  // Executor and control are parameters rather than captures: parameters are copied into the
  // coroutine's frame, while captures live in the lambda object.
  auto body = [](asio::any_io_executor executor, std::shared_ptr<JobControl> control) -> asio::awaitable<std::string> {
    UploadTasks tasks(executor);
    // Spawned first but ending last, so spawn order and ending order differ.
    tasks.spawn(finish_after(800ms, 1));
    tasks.spawn(finish_after(20ms, 2));
    tasks.spawn(throw_now());
    std::string seen;
    for (;;) {
      UploadJoin join = co_await join_chunk_uploads(tasks, control);
      if (join.kind == JoinKind::kNoTaskLeft) break;
      if (join.kind == JoinKind::kAbnormal) seen += "abnormal(" + join.abnormal_text + ")";
      if (join.kind == JoinKind::kFinished) seen += std::to_string(join.result->chunk_index);
    }
    co_return seen;
  };
  const std::string seen = runtime_.run(body(runtime_.executor(), control_));
  EXPECT_NE(seen.find("abnormal(upload blew up)"), std::string::npos) << seen;
  // A typical result is "abnormal(upload blew up)21". Only the order of the two timers is fixed;
  // the exception's place is left open.
  EXPECT_LT(seen.find('2'), seen.find('1')) << seen;
}

TEST_F(UploadTasksTest, APauseInterruptsTheWaitAndAbortedUploadsDrain) {
  auto body = [](asio::any_io_executor executor, std::shared_ptr<JobControl> control) -> asio::awaitable<bool> {
    UploadTasks tasks(executor);
    // Both uploads run far longer than the test allows, so only the pause can end the join in
    // time.
    tasks.spawn(finish_after(60s, 1));
    tasks.spawn(finish_after(60s, 2));
    asio::steady_timer later(executor, 30ms);
    later.async_wait([control](boost::system::error_code) { control->paused = true; });
    const auto start = std::chrono::steady_clock::now();
    UploadJoin join = co_await join_chunk_uploads(tasks, control);
    const bool prompt = std::chrono::steady_clock::now() - start < 5s;
    // The abort has to come before the drain, which waits for the tasks to end and would otherwise
    // sit out their 60 seconds.
    tasks.abort_all();
    co_await tasks.drain();
    co_return join.kind == JoinKind::kInterrupted&& prompt&& tasks.outstanding() == 0;
  };
  EXPECT_TRUE(runtime_.run(body(runtime_.executor(), control_)));
}

TEST_F(UploadTasksTest, WithAFlagAlreadySetOnlyUploadsEndTheWait) {
  // Set before the join begins. A flag that was already up does not interrupt, so a job that is
  // stopping can still collect its running uploads instead of being turned back at each wait.
  control_->canceled = true;
  auto body = [](asio::any_io_executor executor, std::shared_ptr<JobControl> control) -> asio::awaitable<bool> {
    UploadTasks tasks(executor);
    tasks.spawn(finish_after(30ms, 7));
    UploadJoin join = co_await join_chunk_uploads(tasks, control);
    co_return join.kind == JoinKind::kFinished&& join.result->chunk_index == 7;
  };
  EXPECT_TRUE(runtime_.run(body(runtime_.executor(), control_)));
}

// The job looks at the bytes on their way while no upload ends: a wait given an instant ends
// then, and the uploads go on, collected by a later wait.
TEST_F(UploadTasksTest, AWaitGivenAReportInstantEndsThenWhileTheUploadsGoOn) {
  auto body = [](asio::any_io_executor executor, std::shared_ptr<JobControl> control) -> asio::awaitable<std::string> {
    using Clock = std::chrono::steady_clock;
    UploadTasks tasks(executor);
    tasks.spawn(finish_after(400ms, 4));
    std::string seen;
    const auto start = Clock::now();
    UploadJoin look = co_await join_chunk_uploads(tasks, control, start + 50ms);
    const auto looked = Clock::now() - start;
    // Less than 350 ms shows that the report instant ended the wait, not the upload due at 400 ms.
    // Each step adds its word only if it held, so a mismatch names the step that failed.
    if (look.kind == JoinKind::kReportDue && looked >= 50ms && looked < 350ms) seen += "look ";
    UploadJoin ended = co_await join_chunk_uploads(tasks, control, Clock::now() + 60s);
    if (ended.kind == JoinKind::kFinished && ended.result->chunk_index == 4) seen += "ended ";
    // The instant has already passed and no upload is left: the empty task set takes precedence
    // over the due report.
    UploadJoin none = co_await join_chunk_uploads(tasks, control, Clock::now() - 1s);
    if (none.kind == JoinKind::kNoTaskLeft) seen += "none";
    co_return seen;
  };
  EXPECT_EQ(runtime_.run(body(runtime_.executor(), control_)), "look ended none");
}

}  // namespace
}  // namespace skiff
