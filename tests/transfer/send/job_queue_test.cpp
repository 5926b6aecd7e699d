/*
 * Runs whole transfer jobs through the queue against a fake receiver and checks their order, how
 * they end and what remains afterwards. A queued job works in the background, so tests park it by
 * holding the receiver's probes, change something, then release it and wait for the result. The
 * manager's tables of jobs and controls, the stored messages and the files on disk are the state
 * being checked. Waiting for each step before taking the next is what makes the order certain.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/eventually.h"
#include "support/sending_test_base.h"
#include "transfer/send/job_queue.h"

namespace skiff {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;


using test::eventually;

class JobQueueTest : public test::SendingTest {
 protected:
  // The cache folder is moved under the fixture's own, so files made in picked_ count as picked
  // copies and can be deleted without touching the real cache.
  void SetUp() override {
    if (const char* old = std::getenv("XDG_CACHE_HOME")) saved_cache_ = old;
    ::setenv("XDG_CACHE_HOME", (fixture_.dir() / "cache").c_str(), 1);
    picked_ = fixture_.dir() / "cache" / "com.skiffdrop.harbor" / "picked-files";
    fs::create_directories(picked_);
  }
  void TearDown() override {
    // The base class tears down first, while the variable still points at the test's cache; only
    // then is the old value put back.
    test::SendingTest::TearDown();
    if (saved_cache_)
      ::setenv("XDG_CACHE_HOME", saved_cache_->c_str(), 1);
    else
      ::unsetenv("XDG_CACHE_HOME");
  }

  OutgoingJob make_job(const std::string& id, const fs::path& folder, std::size_t size = 1000) {
    return test::SendingTest::make_job(id, folder / (id + ".bin"), std::string(size, 'q'));
  }
  // Returns once the job is queued, not when it has ended, so results have to be waited for.
  void queue(const OutgoingJob& job) { fixture_.run(queue_transfer_job(fixture_.manager(), job)); }
  std::optional<ChatMessage> memory(const std::string& id) { return find_memory(id); }
  bool has_status(const std::string& id, const std::string& status) {
    auto m = memory(id);
    return m && m->status == status;
  }
  // Gives null when the table has no entry. The coroutine takes the table and key as parameters
  // instead of captures, because parameters are kept in its frame while captures would live in the
  // temporary lambda.
  std::shared_ptr<JobControl> control_of(const std::string& id) {
    return fixture_.run([](SharedTable<std::shared_ptr<JobControl>> table,
                           std::string key) -> boost::asio::awaitable<std::shared_ptr<JobControl>> {
      auto access = co_await table->read();
      auto found = access->find(key);
      co_return found == access->end() ? nullptr : found->second;
    }(fixture_.manager()->job_controls, id));
  }
  bool has_job(const std::string& id) {
    return fixture_.run([](SharedTable<OutgoingJob> table, std::string key) -> boost::asio::awaitable<bool> {
      auto access = co_await table->read();
      co_return access->count(key) != 0;
    }(fixture_.manager()->outgoing_jobs, id));
  }

  std::optional<std::string> saved_cache_;
  fs::path picked_;
};

TEST_F(JobQueueTest, FourSlotsAreGrantedInTheOrderOfWaiting) {
  // A held probe keeps its job running and its slot taken, so four held jobs fill all the slots.
  receiver_.hold_probes(true);
  const fs::path folder = fixture_.dir() / "user";
  for (int i = 1; i <= 4; ++i) queue(make_job("m" + std::to_string(i), folder));
  ASSERT_TRUE(receiver_.wait_for_probes(4));
  const std::shared_ptr<Semaphore>& slots = fixture_.manager()->job_slots;
  queue(make_job("m5", folder));
  // Without this wait m5 and m6 could reach the semaphore in either order, and the check on who
  // goes first would prove nothing.
  ASSERT_TRUE(eventually([&] { return slots->waiting() == 1; })) << "m5 waits for a slot before m6 starts to";
  queue(make_job("m6", folder));
  ASSERT_TRUE(eventually([&] { return slots->waiting() == 2; }));
  EXPECT_EQ(receiver_.probes().size(), 4u) << "the fifth and sixth jobs wait for a slot";
  EXPECT_TRUE(has_status("m5", kStatusPending));

  // Any slot will do: freeing m3's lets m5 in, then m1's lets m6 in. The slots are then held by
  // m2, m4, m5 and m6.
  receiver_.release_probe("m3");
  ASSERT_TRUE(receiver_.wait_for_probes(5));
  EXPECT_EQ(receiver_.probes()[4], "m5") << "the job that began waiting first gets the freed slot";
  receiver_.release_probe("m1");
  ASSERT_TRUE(receiver_.wait_for_probes(6));
  EXPECT_EQ(receiver_.probes()[5], "m6");

  // A job run again does not wait for a slot, even with all four taken.
  OutgoingJob again = make_job("m7", folder);
  // Put straight into the table, bypassing the queue, because a rerun finds its job there by id.
  fixture_.run([](SharedTable<OutgoingJob> table, OutgoingJob job) -> boost::asio::awaitable<void> {
    auto access = co_await table->write();
    (*access)[job.message_id] = job;
  }(fixture_.manager()->outgoing_jobs, again));
  ASSERT_TRUE(fixture_.run(run_job_again(fixture_.context(), "m7", std::make_shared<JobControl>())));
  ASSERT_TRUE(receiver_.wait_for_probes(7));
  EXPECT_EQ(receiver_.probes()[6], "m7");

  receiver_.hold_probes(false);
  for (const char* id : {"m1", "m2", "m3", "m4", "m5", "m6", "m7"}) {
    EXPECT_TRUE(eventually([&] { return has_status(id, kStatusCompleted); })) << id;
  }
}

TEST_F(JobQueueTest, AFailedJobIsMarkedFailedOnBothSidesAndKeptForARetry) {
  receiver_.hold_chunks({0});
  receiver_.set_fail_verification(true);
  const OutgoingJob job = make_job("m-fail", fixture_.dir() / "user");
  queue(job);
  ASSERT_TRUE(eventually([&] { return has_status("m-fail", kStatusFailed); }));
  // The same text has to reach the local message and the receiver, so both sides show one reason.
  EXPECT_EQ(memory("m-fail")->error, "Remote file did not pass final verification");
  ASSERT_TRUE(receiver_.wait_for_status("m-fail", kStatusFailed));
  EXPECT_EQ(receiver_.statuses("m-fail").back().error, "Remote file did not pass final verification");
  // A retry needs the stored job and its control, so neither may be dropped on failure.
  EXPECT_TRUE(has_job("m-fail"));
  EXPECT_NE(control_of("m-fail"), nullptr);
}

TEST_F(JobQueueTest, APickedFileCopyIsDeletedAndTheJobForgottenAfterItEnds) {
  const OutgoingJob done = make_job("m-picked", picked_);
  queue(done);
  // File, job entry and message path are waited for separately, since seeing one change does not
  // prove that the others have happened.
  ASSERT_TRUE(eventually([&] { return !fs::exists(done.file_path); }));
  ASSERT_TRUE(eventually([&] { return !has_job("m-picked"); }));
  EXPECT_EQ(control_of("m-picked"), nullptr);
  // The message must lose its path, which would otherwise point at a deleted file, but it keeps
  // its completed status.
  EXPECT_TRUE(eventually([&] { return memory("m-picked") && !memory("m-picked")->file_path; }));
  EXPECT_EQ(memory("m-picked")->status, kStatusCompleted);

  // A canceled job is finished the same way, and not marked failed.
  receiver_.hold_probes(true);
  const OutgoingJob canceled = make_job("m-picked-cancel", picked_);
  // Probes add up over the test, so the wait below counts from the number seen so far.
  const std::size_t probed = receiver_.probes().size();
  queue(canceled);
  ASSERT_TRUE(receiver_.wait_for_probes(probed + 1));
  // Set while the probe is held, so the cancel certainly arrives in the middle of the run.
  control_of("m-picked-cancel")->canceled = true;
  receiver_.hold_probes(false);
  ASSERT_TRUE(eventually([&] { return !has_job("m-picked-cancel"); }));
  EXPECT_FALSE(fs::exists(canceled.file_path));
  EXPECT_NE(memory("m-picked-cancel")->status, kStatusFailed);

  // The peer's refusal of a chunk as canceled, with no cancel known here, is a failure: the
  // copy and the job stay for a retry.
  receiver_.refuse_chunk_once(0, 410, "Transfer canceled");
  const OutgoingJob refused = make_job("m-picked-refused", picked_);
  queue(refused);
  ASSERT_TRUE(eventually([&] { return has_status("m-picked-refused", kStatusFailed); }));
  // The wording differs from the receiver's "Transfer canceled", since nobody canceled on this
  // side.
  EXPECT_EQ(memory("m-picked-refused")->error, "Transfer refused by the receiver");
  EXPECT_TRUE(fs::exists(refused.file_path));
  EXPECT_TRUE(has_job("m-picked-refused"));

  // An ordinary file of the user's stays, and so does its job.
  const OutgoingJob mine = make_job("m-user", fixture_.dir() / "user");
  queue(mine);
  ASSERT_TRUE(eventually([&] { return has_status("m-user", kStatusCompleted); }));
  EXPECT_TRUE(fs::exists(mine.file_path));
  EXPECT_TRUE(has_job("m-user"));
}

TEST_F(JobQueueTest, RunningAJobAgainCancelsTheRunItReplaces) {
  receiver_.hold_probes(true);
  const OutgoingJob job = make_job("m-again", picked_, 3000);
  queue(job);
  ASSERT_TRUE(receiver_.wait_for_probes(1));
  // Fetched before the rerun, which replaces the table's entry; afterwards the first control could
  // no longer be found there.
  const std::shared_ptr<JobControl> first = control_of("m-again");
  ASSERT_NE(first, nullptr);

  auto second = std::make_shared<JobControl>();
  ASSERT_TRUE(fixture_.run(run_job_again(fixture_.context(), "m-again", second)));
  EXPECT_TRUE(first->canceled.load()) << "no earlier run keeps going unseen beside the new one";
  EXPECT_EQ(control_of("m-again"), second);
  // Both runs are now parked at their probes, so releasing them lets the replaced run go on and
  // meet its cancel flag beside the new one.
  ASSERT_TRUE(receiver_.wait_for_probes(2));
  receiver_.hold_probes(false);

  // The replaced run ends quietly: it neither finishes the job (which would delete the picked
  // copy under the new run) nor marks it failed; the new run completes and then finishes it.
  ASSERT_TRUE(eventually([&] { return has_status("m-again", kStatusCompleted); }));
  EXPECT_EQ(receiver_.assembled("m-again"), std::string(3000, 'q'));
  ASSERT_TRUE(eventually([&] { return !fs::exists(job.file_path); }));
  // That something does not happen can only be checked over a span of time; 300 ms gives the
  // replaced run a chance to report a failure wrongly.
  EXPECT_FALSE(receiver_.wait_for_status("m-again", kStatusFailed, 300ms));
}

}  // namespace
}  // namespace skiff
