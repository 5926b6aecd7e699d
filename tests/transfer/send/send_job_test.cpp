/*
 * Runs send_file against a scripted receiver and checks what each side ends up with. A test
 * scripts the receiver's answers first, since a job probes as soon as it starts, then builds a job
 * and either waits for it with run or drives it through a shared JobControl after start. The
 * outcome is read from the receiver's record of probes, chunks and status pushes, from the message
 * in memory, from the saved row and from the emitted events. Status pushes can arrive after the
 * job has ended, so tests that expect one wait for it before they look.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "support/eventually.h"
#include "support/file_bytes.h"
#include "support/sending_test_base.h"
#include <nlohmann/json.hpp>

#include "support/scripted_receiver.h"
#include "support/scripted_settle.h"
#include "support/transfer_fixture.h"
#include "transfer/chunk_plan.h"
#include "transfer/send/send_job.h"

namespace skiff {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::pattern;

// A send job against a scripted receiver, with its message in the local store.
class SendJobTest : public test::SendingTest {
 protected:
  // Gives each id a source directory of its own, so several jobs in one test can share the default
  // file name without overwriting each other's content.
  OutgoingJob make_job(const std::string& id, const std::string& content, const std::string& name = "data.bin") {
    return test::SendingTest::make_job(id, fixture_.dir() / ("src-" + id) / name, content);
  }

  // Blocks until the job has ended. The default argument is evaluated on each call, so a job run
  // without a control gets fresh flags and inherits no pause or cancel from an earlier one.
  Status run(OutgoingJob job, std::shared_ptr<JobControl> control = std::make_shared<JobControl>()) {
    return fixture_.run(send_file(fixture_.context(), std::move(job), std::move(control)));
  }
  // Returns while the job is still running; the caller keeps its own share of the control and
  // steers the job by changing the flags.
  std::future<Status> start(OutgoingJob job, std::shared_ptr<JobControl> control) {
    return boost::asio::co_spawn(fixture_.runtime().executor(),
                                 send_file(fixture_.context(), std::move(job), std::move(control)),
                                 boost::asio::use_future);
  }
  // A missing message marks the test as failed but does not stop it: the caller goes on with an
  // empty message. wait_for_local_status calls this on each poll, so the message must already be
  // in memory by then.
  ChatMessage memory(const std::string& id) {
    if (auto found = find_memory(id)) return *found;
    ADD_FAILURE() << "no message " << id;
    return {};
  }
  std::vector<std::string> statuses_sent(const std::string& id) {
    std::vector<std::string> words;
    for (const auto& s : receiver_.statuses(id)) words.push_back(s.status);
    return words;
  }
  bool wait_for_local_status(const std::string& id, const std::string& status) {
    return test::eventually([&] { return memory(id).status == status; });
  }
};

TEST_F(SendJobTest, SendsAMultiChunkFileAndEndsCompletedOnBothSides) {
  // 8,400,953 bytes: chunks 0 and 1 are full at 4,194,304 bytes each, and chunk 2 carries the
  // remaining 12,345.
  const std::string content = pattern(2 * 4'194'304 + 12'345);
  OutgoingJob job = make_job("m-multi", content);
  const Status sent = run(job);
  ASSERT_TRUE(sent) << sent.error().text;

  EXPECT_EQ(receiver_.assembled("m-multi"), content);
  const ChatMessage message = memory("m-multi");
  EXPECT_EQ(message.status, kStatusCompleted);
  EXPECT_EQ(message.progress, 100.0f);
  EXPECT_FALSE(message.speed);
  // The completion is saved in one change: the saved row carries the final state.
  const auto stored = fixture_.stored_message("m-multi");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, kStatusCompleted);
  EXPECT_EQ(stored->progress, 100.0f);
  // The completed push goes out after the job has ended.
  ASSERT_TRUE(receiver_.wait_for_status("m-multi", kStatusCompleted));
  const auto pushed = receiver_.statuses("m-multi");
  ASSERT_FALSE(pushed.empty());
  EXPECT_EQ(pushed.back().status, kStatusCompleted);
  EXPECT_EQ(pushed.back().progress, 100.0f);
  // The manifest the receiver saw describes the file.
  EXPECT_EQ(receiver_.probes(), std::vector<std::string>{"m-multi"}) << "an upload answered complete: no final probe";
  // The receiver's probe answer already counts as the announcement, so the job sends no separate
  // one. AnnouncesOnceWhenTheProbeDidNotAndGoesOnWhenRefused covers the other case.
  EXPECT_EQ(receiver_.announcements(), 0u);
}

TEST_F(SendJobTest, ResumesFromTheChunksThePeerHolds) {
  const std::string content = pattern(4 * 4'194'304 + 100, 2);
  // The file has five chunks, the last of 100 bytes. With 0 and 2 held, the job has to send 1, 3
  // and 4.
  receiver_.hold_chunks({0, 2});
  // With the final probe deciding, the last chunk's progress goes out as an event of its own.
  receiver_.set_chunks_answer_incomplete(true);
  OutgoingJob job = make_job("m-resume", content);
  ASSERT_TRUE(run(job));
  // One probe at the start to learn which chunks are held, and one at the end because no chunk's
  // answer confirmed the file.
  EXPECT_EQ(receiver_.probes().size(), 2u);
  auto order = receiver_.chunk_order("m-resume");
  // Sorted because the test fixes which chunks are sent, not the order in which uploads reach the
  // receiver.
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<std::uint64_t>{1, 3, 4}));
  // Every progress event counts the held bytes from the start.
  bool saw_progress = false;
  for (const auto& event : fixture_.events().events()) {
    if (event.payload.find("\"m-resume\"") == std::string::npos) continue;
    const auto at = event.payload.find("\"progress\":");
    if (at == std::string::npos || event.payload.find("\"status\":\"transferring\"") == std::string::npos) continue;
    // 11 is the length of the searched key with its quotes and colon, so at + 11 is where the
    // value begins. A null there has to be skipped, as std::stof throws on text that is not a
    // number.
    if (event.payload.compare(at + 11, 4, "null") == 0) continue;
    const float progress = std::stof(event.payload.substr(at + 11));
    if (progress > 0) {
      // The two held chunks are 8,388,608 of 16,777,316 bytes, about 49.9997 percent. The 0.01
      // leaves room for float rounding and for the digits lost in the printed value. A job that
      // counted only its own uploads would report less than this at first.
      EXPECT_GE(progress, 2.0f * 4'194'304 / content.size() * 100 - 0.01f);
      saw_progress = true;
    }
  }
  // Without this the loop above would also pass when no event matched.
  EXPECT_TRUE(saw_progress);
}

TEST_F(SendJobTest, APeerThatHoldsTheWholeFileGetsNothing) {
  // The first probe's answer already says complete, so the job skips uploads and pushes and only
  // brings the local message to completed.
  receiver_.set_complete_from_start(true);
  OutgoingJob job = make_job("m-done", pattern(5000));
  ASSERT_TRUE(run(job));
  EXPECT_TRUE(receiver_.chunk_order("m-done").empty());
  EXPECT_TRUE(receiver_.statuses("m-done").empty()) << "no status push";
  EXPECT_EQ(memory("m-done").status, kStatusCompleted);
  EXPECT_EQ(memory("m-done").progress, 100.0f);
}

TEST_F(SendJobTest, AnnouncesOnceWhenTheProbeDidNotAndGoesOnWhenRefused) {
  receiver_.set_probe_announced(false);
  // A refused announcement is neither repeated nor fatal: the count stays at one and the chunk
  // still goes up.
  receiver_.set_announce_status(500);
  OutgoingJob job = make_job("m-announce", pattern(3000));
  ASSERT_TRUE(run(job));
  EXPECT_EQ(receiver_.announcements(), 1u);
  EXPECT_EQ(receiver_.assembled("m-announce"), pattern(3000));
}

TEST_F(SendJobTest, APeerHoldingEveryChunkGetsTheLastAgainAndTheFinalProbeDecidesWhenItDoesNotComplete) {
  // Both chunks of the file are held, yet the receiver does not call it complete. The job sends
  // the last one, chunk 1, again, because a chunk's answer can confirm the file.
  receiver_.hold_chunks({0, 1});
  OutgoingJob job = make_job("m-held", pattern(4'194'304 + 10));
  ASSERT_TRUE(run(job));
  EXPECT_EQ(receiver_.chunk_order("m-held"), std::vector<std::uint64_t>{1});
  EXPECT_EQ(receiver_.probes().size(), 1u) << "the chunk's answer confirmed the file";
  EXPECT_EQ(memory("m-held").status, kStatusCompleted);

  receiver_.set_fail_verification(true);
  OutgoingJob unverified = make_job("m-verify", pattern(900));
  const Status sent = run(unverified);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text, "Remote file did not pass final verification");
  EXPECT_EQ(receiver_.chunk_order("m-verify"), std::vector<std::uint64_t>{0});
  // The receiver counts over the whole test: one probe for m-held, then a first and a final one
  // for m-verify.
  EXPECT_EQ(receiver_.probes().size(), 3u);
}

TEST_F(SendJobTest, EmptyFilesAndBadPaths) {
  OutgoingJob empty = make_job("m-empty", "");
  ASSERT_TRUE(run(empty));
  // An empty file still takes one upload, chunk 0, whose answer completes it like that of any
  // other file.
  EXPECT_EQ(receiver_.chunk_order("m-empty"), std::vector<std::uint64_t>{0});
  EXPECT_EQ(receiver_.assembled("m-empty"), "");
  EXPECT_EQ(memory("m-empty").status, kStatusCompleted);

  OutgoingJob dots = make_job("m-dots", "x");
  // The path now ends in a component that names no file, which the job rejects with its own
  // message instead of an error from the file system.
  dots.file_path += "/..";
  const Status bad = run(dots);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "Invalid file path");
  // The job returns its error and leaves the message at transferring, in memory as well as in the
  // row; it writes no failed status itself.
  EXPECT_EQ(memory("m-dots").status, kStatusTransferring) << "set before the path was checked";
  ASSERT_TRUE(fixture_.stored_message("m-dots"));
  EXPECT_EQ(fixture_.stored_message("m-dots")->status, kStatusTransferring) << "saved although no hash ran";

  OutgoingJob missing = make_job("m-missing", "x");
  missing.file_path += ".gone";
  const Status gone = run(missing);
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().text.find("No such file"), std::string::npos) << gone.error().text;
  ASSERT_TRUE(fixture_.stored_message("m-missing"));
  EXPECT_EQ(fixture_.stored_message("m-missing")->status, kStatusTransferring);
}

// A one-chunk file whose upload completes it: "transferring" (saved with the hash) and then
// "completed" with progress 100, one saved row and one event each, in that order.
TEST_F(SendJobTest, AFileCompletedByItsOnlyChunkSavesAndEmitsTransferringThenCompleted) {
  OutgoingJob job = make_job("m-one", pattern(4096));
  ASSERT_TRUE(run(job));
  std::vector<std::pair<std::string, float>> seen;
  for (const auto& event : fixture_.events().events()) {
    if (event.name != "chat-message-updated") continue;
    const auto payload = nlohmann::json::parse(event.payload);
    if (payload["message_id"] != "m-one") continue;
    // A null progress is recorded as -1, which keeps "no progress given" apart from a real 0.
    seen.emplace_back(payload["status"].get<std::string>(), payload["progress"].is_null() ? -1.0f : payload["progress"].get<float>());
  }
  const std::vector<std::pair<std::string, float>> expected{{kStatusTransferring, -1.0f}, {kStatusCompleted, 100.0f}};
  // Comparing the whole list also rejects extra events, such as a separate progress event between
  // the two states.
  EXPECT_EQ(seen, expected);
  const auto stored = fixture_.stored_message("m-one");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, kStatusCompleted);
  EXPECT_EQ(stored->progress, 100.0f);
}

TEST_F(SendJobTest, APeerThatPausesTheTransferPausesTheJobUntilResumed) {
  const std::string content = pattern(3 * 4'194'304 + 7, 3);
  // Chunk 1 of four is refused a single time, so the same chunk is accepted when the job sends it
  // again after the pause.
  receiver_.refuse_chunk_once(1, 409, "Transfer paused");
  auto control = std::make_shared<JobControl>();
  OutgoingJob job = make_job("m-409", content);
  auto done = start(job, control);
  ASSERT_TRUE(receiver_.wait_for_status("m-409", kStatusPaused));
  // Nobody but the job has touched this flag: it turns the peer's refusal into its own pause,
  // which then ends like a local one, by clearing the flag.
  EXPECT_TRUE(control->paused.load());
  EXPECT_TRUE(wait_for_local_status("m-409", kStatusPaused));
  control->paused = false;
  // Waiting with a limit before get() turns a job that never resumes into a failed assertion
  // instead of a test that hangs.
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  const Status sent = done.get();
  ASSERT_TRUE(sent) << sent.error().text;
  EXPECT_EQ(receiver_.assembled("m-409"), content);
  EXPECT_EQ(memory("m-409").status, kStatusCompleted);
}

TEST_F(SendJobTest, CancelingEndsTheJobAlsoWhilePaused) {
  auto control = std::make_shared<JobControl>();
  // Set before the start, so the job pauses ahead of its first upload and the chunk list can be
  // expected to stay empty.
  control->paused = true;
  OutgoingJob job = make_job("m-cancel", pattern(2 * 4'194'304, 4));
  auto done = start(job, control);
  ASSERT_TRUE(receiver_.wait_for_status("m-cancel", kStatusPaused));
  const auto canceled_at = std::chrono::steady_clock::now();
  // paused stays true, so the job must notice the cancel from inside its pause; it cannot rely on
  // being resumed first.
  control->canceled = true;
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - canceled_at, 5s);
  const Status result = done.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "Transfer canceled");
  EXPECT_TRUE(receiver_.chunk_order("m-cancel").empty());

  // The peer's refusal of a chunk as canceled is a cancellation too.
  receiver_.refuse_chunk_once(0, 410, "Transfer canceled");
  // This job has a fresh control with no flag set, so its cancellation comes from the 410 answer
  // alone.
  OutgoingJob refused = make_job("m-410", pattern(1000));
  const Status ended = run(refused);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text, "Transfer canceled");
}

TEST_F(SendJobTest, ResumeWaitsForTheResumeToReachThePeerThenSaysTransferring) {
  auto control = std::make_shared<JobControl>();
  control->resume_pending = true;
  OutgoingJob job = make_job("m-resume-flag", pattern(2000));
  // A control action still waiting for delivery holds the uploads back.
  fixture_.run([](TransferTaskContext context) -> boost::asio::awaitable<void> {
    auto access = co_await context.pending_controls->write();
    (*access)["m-resume-flag"] = PendingControl{"127.0.0.1", 1, "resume"};
  }(fixture_.context()));
  auto done = start(job, control);
  ASSERT_TRUE(receiver_.wait_for_probes(1));
  // The probe shows that the job is running; the pause then gives it time to send a chunk wrongly,
  // as there is no event to wait for when nothing should happen.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(receiver_.chunk_order("m-resume-flag").empty());
  fixture_.run([](TransferTaskContext context) -> boost::asio::awaitable<void> {
    auto access = co_await context.pending_controls->write();
    // Removing the entry stands for the delivered control action and is what lets the uploads
    // begin.
    access->erase("m-resume-flag");
  }(fixture_.context()));
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  ASSERT_TRUE(done.get());
  EXPECT_FALSE(control->resume_pending.load());
  ASSERT_TRUE(receiver_.wait_for_status("m-resume-flag", kStatusCompleted));
  const auto words = statuses_sent("m-resume-flag");
  // Needed before front() and back(), which are undefined on an empty vector; two entries also
  // make them different pushes.
  ASSERT_GE(words.size(), 2u);
  EXPECT_EQ(words.front(), kStatusTransferring);
  EXPECT_EQ(words.back(), kStatusCompleted);
}

}  // namespace
}  // namespace skiff
