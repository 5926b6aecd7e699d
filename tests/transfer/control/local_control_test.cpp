#include <gtest/gtest.h>

#include <filesystem>

#include "support/eventually.h"
#include "support/sending_test_base.h"
#include "transfer/send/job_queue.h"
#include "transfer/control/local_control.h"
#include "transfer/table_ops.h"

namespace skiff {
namespace {

using namespace std::chrono_literals;

using test::eventually;

class LocalControlTest : public test::SendingTest {
 protected:
  OutgoingJob queue_file(const std::string& id, std::size_t size) {
    OutgoingJob job = make_job(id, fixture_.dir() / "user" / (id + ".bin"), std::string(size, 'w'));
    fixture_.run(queue_transfer_job(fixture_.manager(), job));
    return job;
  }
  Status control(const std::string& id, const std::string& action) {
    return fixture_.run(apply_local_control(fixture_.manager(), id, action));
  }
  std::string status_of(const std::string& id) {
    auto found = find_memory(id);
    return found ? found->status : "";
  }
  bool peer_got(const std::string& id, const std::string& action) {
    for (const auto& c : receiver_.controls()) {
      if (c.message_id == id && c.action == action) return true;
    }
    return false;
  }
};

TEST_F(LocalControlTest, PauseAndResumeReachThePeerAndTheJob) {
  receiver_.hold_probes(true);
  queue_file("m-pr", 3 * 4'194'304);
  ASSERT_TRUE(receiver_.wait_for_probes(1));
  ASSERT_TRUE(control("m-pr", "pause"));
  EXPECT_EQ(status_of("m-pr"), kStatusPaused);
  ASSERT_TRUE(eventually([&] { return peer_got("m-pr", "pause"); }));
  ASSERT_TRUE(receiver_.wait_for_status("m-pr", kStatusPaused));
  auto paused_pushes = [&] {
    std::size_t n = 0;
    for (const auto& s : receiver_.statuses("m-pr")) n += s.status == kStatusPaused;
    return n;
  };
  receiver_.hold_probes(false);
  // Past its probe the job waits in its pause loop, which tells the peer "paused" each round.
  const std::size_t before = paused_pushes();
  ASSERT_TRUE(eventually([&] { return paused_pushes() >= before + 2; }));
  EXPECT_TRUE(receiver_.chunk_order("m-pr").empty()) << "a paused job uploads nothing";

  ASSERT_TRUE(control("m-pr", "resume"));
  ASSERT_TRUE(eventually([&] { return peer_got("m-pr", "resume"); }));
  ASSERT_TRUE(eventually([&] { return status_of("m-pr") == kStatusCompleted; }));
  EXPECT_EQ(receiver_.assembled("m-pr"), std::string(3 * 4'194'304, 'w'));
  // The peer heard "transferring" only after the resume had reached it.
  bool saw_transferring_after_pause = false;
  bool paused_seen = false;
  for (const auto& s : receiver_.statuses("m-pr")) {
    if (s.status == kStatusPaused) paused_seen = true;
    if (paused_seen && s.status == kStatusTransferring) saw_transferring_after_pause = true;
  }
  EXPECT_TRUE(saw_transferring_after_pause);
}

TEST_F(LocalControlTest, RetryOfAFailedJobTellsThePeerPendingAndRunsItAgain) {
  // The receiver lost what it had (a restart): the final check fails, the job fails.
  receiver_.hold_chunks({0});
  receiver_.set_fail_verification(true);
  queue_file("m-retry", 5000);
  ASSERT_TRUE(eventually([&] { return status_of("m-retry") == kStatusFailed; }));

  receiver_.set_fail_verification(false);
  receiver_.hold_chunks({});
  receiver_.forget_file("m-retry");
  ASSERT_TRUE(control("m-retry", "retry"));
  ASSERT_TRUE(receiver_.wait_for_status("m-retry", kStatusPending));
  ASSERT_TRUE(eventually([&] { return peer_got("m-retry", "retry"); }));
  ASSERT_TRUE(eventually([&] { return status_of("m-retry") == kStatusCompleted; }));
}

TEST_F(LocalControlTest, CancelStopsTheJobAndTellsThePeer) {
  receiver_.hold_probes(true);
  queue_file("m-cancel", 2 * 4'194'304);
  ASSERT_TRUE(receiver_.wait_for_probes(1));
  ASSERT_TRUE(control("m-cancel", "cancel"));
  receiver_.hold_probes(false);
  EXPECT_EQ(status_of("m-cancel"), kStatusCanceled);
  ASSERT_TRUE(receiver_.wait_for_status("m-cancel", kStatusCanceled));
  ASSERT_TRUE(eventually([&] { return peer_got("m-cancel", "cancel"); }));
  // The job has ended once its slot is back.
  ASSERT_TRUE(eventually([&] { return fixture_.manager()->job_slots->available() == kJobSlots; }));
  EXPECT_TRUE(receiver_.chunk_order("m-cancel").empty());
  EXPECT_EQ(status_of("m-cancel"), kStatusCanceled) << "the ended job does not mark it failed";

  EXPECT_EQ(control("m-none", "pause").error().text, "Transfer not found");
  EXPECT_EQ(control("m-cancel", "halt").error().text, "Unsupported transfer control action");
}

// The peer's reports of "paused" sent before it had this side's resume are stragglers for a
// window that starts when the resume is delivered, however long its delivery took.
TEST_F(LocalControlTest, AResumeDeliveredLateStartsTheStragglerWindowAgain) {
  fixture_.store_device(Device{test::kJobPeer, "Peer", "desktop", "127.0.0.1", receiver_.port(), 1, false, {}, false});
  fixture_.put_in_memory(test::make_message("m-late", test::kJobPeer, kStatusTransferring, kDirectionReceive));
  ASSERT_TRUE(control("m-late", "pause"));
  ASSERT_TRUE(eventually([&] { return peer_got("m-late", "pause"); }));
  auto resumed_lately_here = [&] { return fixture_.run(resumed_lately(fixture_.manager()->resumed_at, "m-late")); };

  receiver_.set_control_status(503);
  ASSERT_TRUE(control("m-late", "resume"));
  EXPECT_TRUE(resumed_lately_here());
  // Its delivery fails past the window.
  fixture_.run([](ResumeTimes times) -> boost::asio::awaitable<void> {
    auto access = co_await times->write();
    (*access)["m-late"] = std::chrono::steady_clock::now() - kResumeOutrunsPausedReports - 1s;
  }(fixture_.manager()->resumed_at));
  EXPECT_FALSE(resumed_lately_here());

  receiver_.set_control_status(200);
  ASSERT_TRUE(eventually([&] { return peer_got("m-late", "resume"); }));
  EXPECT_TRUE(eventually(resumed_lately_here));
}

TEST_F(LocalControlTest, EveryActionTwiceOnAReceivedFileKeepsTheStoreAlive) {
  // Each action on an incoming file reads the sender from the saved devices through the blocking
  // pool; a store reference dropped twice per read freed the store by the second round.
  fixture_.store_device(Device{test::kJobPeer, "Peer", "desktop", "127.0.0.1", receiver_.port(), 1, false, {}, false});
  fixture_.put_in_memory(test::make_message("m-in", test::kJobPeer, kStatusTransferring, kDirectionReceive));
  const std::pair<const char*, const char*> rounds[] = {
      {"pause", kStatusPaused},
      {"resume", kStatusTransferring},
      {"cancel", kStatusCanceled},
      {"retry", kStatusPending},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& [action, status] : rounds) {
      SCOPED_TRACE(testing::Message() << "round " << round << ", " << action);
      ASSERT_TRUE(control("m-in", action));
      EXPECT_EQ(status_of("m-in"), status);
      ASSERT_TRUE(eventually([&] { return peer_got("m-in", action); }));
    }
  }
}

}  // namespace
}  // namespace skiff
