#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/counting_relay.h"
#include "support/eventually.h"
#include "support/file_bytes.h"
#include "support/two_peers.h"
#include "transfer/control/interrupted_transfers.h"
#include "transfer/send/chunk_upload.h"
#include "transfer/send/file_facts.h"
#include "transfer/send/job_queue.h"
#include "transfer/receive/receive_session.h"
#include "transfer/table_ops.h"

namespace skiff {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

using test::pattern;
using test::read_file;

class TwoPeerTransfers : public testing::Test {
 protected:
  test::TwoPeers peers_;
};

// The receiver recorded every chunk but could not publish (its folder flush failed, as when it
// stops right there); the sender's later run finds every chunk held and still gets the file
// verified and published.
TEST_F(TwoPeerTransfers, ARunThatFindsEveryChunkHeldStillCompletesTheFile) {
  std::atomic<bool> fail_flush{true};
  peers_.receiver.manager()->receive_janitor->sync_folder = [&fail_flush](const fs::path& dir) -> Status {
    if (fail_flush) return fail("flush refused");
    return sync_directory(dir);
  };
  const std::string content = pattern(2 * 4'194'304 + 77);
  peers_.send("m-held", peers_.write_source("held.bin", content));
  ASSERT_TRUE(eventually([&] { return peers_.sent_status("m-held") == kStatusFailed; }));
  EXPECT_TRUE(fs::exists(peers_.receiver.download_dir() / "held.bin") == false);

  fail_flush = false;
  ASSERT_TRUE(peers_.sender_control("m-held", "retry"));
  ASSERT_TRUE(eventually([&] { return peers_.sent_status("m-held") == kStatusCompleted; }))
      << peers_.sent("m-held")->error.value_or("");
  ASSERT_TRUE(eventually([&] { return peers_.received_status("m-held") == kStatusCompleted; }));
  EXPECT_EQ(read_file(peers_.receiver.download_dir() / "held.bin"), content);
  EXPECT_EQ(peers_.receive_folder(), std::vector<std::string>{"held.bin"}) << "side files are gone";
}

// The receiver is killed and started again while the file is on its way: its row is failed, and
// the sender, which canceled nothing, ends failed instead of "transferring" for good, told by the
// restarted receiver or by its refusal of the next chunk, or having found no receiver to take
// its chunks while it was down (a slow start); a retry sends the file. The retry follows the
// sender's failure at once, while the failed run may still be ending, as a quick user's does.
TEST_F(TwoPeerTransfers, ASenderWhoseReceiverRestartsEndsFailedAndARetryCompletes) {
  // Slow enough (2 MiB/s, 12 s for the file) that the receiver holds a part of it when it stops.
  peers_.sender.manager()->speed_limiter->set_limit(2);
  const std::string content = pattern(6 * 4'194'304);
  peers_.send("m-restart", peers_.write_source("restart.bin", content));
  ASSERT_TRUE(eventually([&] { return peers_.received_status("m-restart") == kStatusTransferring; }, 60s));
  const std::vector<InterruptedTransfer> interrupted = peers_.receiver.restart();
  EXPECT_EQ(interrupted, (std::vector<InterruptedTransfer>{{"m-restart", peers_.sender_id}}));

  ASSERT_TRUE(eventually([&] { return peers_.sent_status("m-restart") == kStatusFailed; }, 60s))
      << peers_.sent_status("m-restart");
  const std::string error = peers_.sent("m-restart")->error.value_or("");
  EXPECT_TRUE(error == kInterruptedTransferError || error == kTransferRefusedByPeer ||
              error.rfind(kChunkNetworkInterrupted, 0) == 0)
      << error;
  EXPECT_EQ(peers_.receiver.stored_message("m-restart")->status, kStatusFailed);

  peers_.sender.manager()->speed_limiter->set_limit(0);
  ASSERT_TRUE(peers_.sender_control("m-restart", "retry"));
  ASSERT_TRUE(eventually([&] { return peers_.sent_status("m-restart") == kStatusCompleted; }, 60s))
      << "sender " << peers_.sent_status("m-restart") << ": " << peers_.sent("m-restart")->error.value_or("")
      << "; receiver " << peers_.receiver.stored_message("m-restart")->status;
  ASSERT_TRUE(eventually([&] { return peers_.receiver.stored_message("m-restart")->status == kStatusCompleted; }));
  EXPECT_EQ(read_file(peers_.receiver.download_dir() / "restart.bin"), content);
  EXPECT_EQ(peers_.receive_folder(), std::vector<std::string>{"restart.bin"}) << "side files are gone";
}

// The receiver stopped after the finished file took its name in the receive folder but before
// it stored "completed" (here that save fails, and the receiver is restarted): its row is failed
// and names the file. The sender's cancel and retry find the file published: one copy, both
// sides completed. What the user did to the file meanwhile decides: a file changed or removed
// since is received again, and a changed one is left as it is.
TEST_F(TwoPeerTransfers, AFilePublishedByAReceiverThatStoppedBeforeStoringItIsNotReceivedTwice) {
  struct Case {
    const char* id;
    const char* meanwhile;  // what happens to the published file while the receiver is down
    std::vector<std::string> folder;
  };
  const Case cases[] = {
      {"m-kept", "", {"m-kept.bin"}},
      {"m-changed", "changed", {"m-changed (1).bin", "m-changed.bin"}},
      {"m-removed", "removed", {"m-removed.bin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string id = c.id;
    const std::string name = id + ".bin";
    const fs::path published = peers_.receiver.download_dir() / name;
    peers_.receiver.store().fail_upsert_when = [id](const ChatMessage& message) {
      return message.message_id == id && message.status == kStatusCompleted;
    };
    const std::string content = pattern(2 * 4'194'304 + 99, static_cast<unsigned>(name.size()));
    peers_.send(id, peers_.write_source(name, content));
    ASSERT_TRUE(eventually([&] { return peers_.sent_status(id) == kStatusCompleted; }, 60s));
    ASSERT_TRUE(fs::exists(published));
    ASSERT_NE(peers_.receiver.stored_message(id)->status, kStatusCompleted);

    peers_.receiver.restart();
    ASSERT_EQ(peers_.receiver.stored_message(id)->status, kStatusFailed);
    const std::string meanwhile = c.meanwhile;
    if (meanwhile == "changed") test::write_file(published, "the user's own bytes");
    if (meanwhile == "removed") fs::remove(published);

    ASSERT_TRUE(peers_.sender_control(id, "cancel"));
    ASSERT_TRUE(peers_.sender_control(id, "retry"));
    ASSERT_TRUE(eventually([&] { return peers_.sent_status(id) == kStatusCompleted; }, 60s))
        << peers_.sent_status(id);
    ASSERT_TRUE(eventually([&] { return peers_.receiver.stored_message(id)->status == kStatusCompleted; }));
    std::vector<std::string> folder;
    for (const std::string& entry : peers_.receive_folder()) {
      if (entry.rfind(id, 0) == 0) folder.push_back(entry);
    }
    EXPECT_EQ(folder, c.folder) << "one copy of the sent file, no side files";
    const fs::path sent_copy = peers_.receiver.download_dir() / c.folder.front();
    EXPECT_EQ(read_file(sent_copy), content);
    EXPECT_EQ(peers_.receiver.stored_message(id)->file_path, sent_copy.string());
    if (meanwhile == "changed") {
      EXPECT_EQ(read_file(published), "the user's own bytes");
    }
  }
}

TEST_F(TwoPeerTransfers, AResumeOfAMessageWhoseJobEndedStartsANewRun) {
  // The first run ends early: the receiver cannot answer the probe.
  peers_.receiver.store().fail_get_chat_message = true;
  const std::string content = pattern(3000);
  peers_.send("m-ended", peers_.write_source("ended.bin", content));
  ASSERT_TRUE(eventually([&] { return peers_.sent_status("m-ended") == kStatusFailed; }));
  peers_.receiver.store().fail_get_chat_message = false;
  // A message left paused with no run behind it.
  ChatMessage paused = *peers_.sent("m-ended");
  paused.status = kStatusPaused;
  paused.error.reset();
  peers_.sender.put_in_memory(paused);

  ASSERT_TRUE(peers_.sender_control("m-ended", "resume"));
  ASSERT_TRUE(eventually([&] { return peers_.sent_status("m-ended") == kStatusCompleted; }));
  ASSERT_TRUE(eventually([&] { return peers_.received_status("m-ended") == kStatusCompleted; }));
  EXPECT_EQ(read_file(peers_.receiver.download_dir() / "ended.bin"), content);
}

// One file sent twice at once is two messages with one file id: each has its own side files and
// session, and both arrive, the second under a free name.
TEST_F(TwoPeerTransfers, TheSameFileSentTwiceAtOnceArrivesTwice) {
  const std::string content = pattern(3 * 4'194'304 + 5);
  const fs::path source = peers_.write_source("twice.bin", content);
  const OutgoingJob first = peers_.send("m-twice-1", source);
  const OutgoingJob second = peers_.send("m-twice-2", source);
  ASSERT_EQ(first.file_id, second.file_id);
  for (const char* id : {"m-twice-1", "m-twice-2"}) {
    ASSERT_TRUE(eventually([&] { return peers_.sent_status(id) == kStatusCompleted; }))
        << id << ": " << peers_.sent(id)->error.value_or("");
    ASSERT_TRUE(eventually([&] { return peers_.received_status(id) == kStatusCompleted; })) << id;
  }
  EXPECT_EQ(peers_.receive_folder(), (std::vector<std::string>{"twice (1).bin", "twice.bin"}));
  EXPECT_EQ(read_file(peers_.receiver.download_dir() / "twice.bin"), content);
  EXPECT_EQ(read_file(peers_.receiver.download_dir() / "twice (1).bin"), content);
}

// Pause and resume in quick succession, from either side: whatever reports were still on their
// way, the transfer ends moving and completes on both sides.
TEST_F(TwoPeerTransfers, QuickPauseAndResumeCyclesNeverLeaveBothSidesPaused) {
  peers_.sender.manager()->speed_limiter->set_limit(2);
  const std::string content = pattern(5 * 4'194'304, 9);
  peers_.send("m-cycles", peers_.write_source("cycles.bin", content));
  ASSERT_TRUE(eventually([&] { return peers_.received_status("m-cycles") == kStatusTransferring; }));
  for (int cycle = 0; cycle < 40; ++cycle) {
    SCOPED_TRACE(cycle);
    const bool from_sender = cycle % 2 == 0;
    auto control = [&](const char* action) {
      return from_sender ? peers_.sender_control("m-cycles", action) : peers_.receiver_control("m-cycles", action);
    };
    ASSERT_TRUE(control("pause"));
    std::this_thread::sleep_for(std::chrono::milliseconds(40 + cycle % 3 * 30));
    ASSERT_TRUE(control("resume"));
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + cycle % 4 * 20));
  }
  peers_.sender.manager()->speed_limiter->set_limit(0);
  ASSERT_TRUE(eventually([&] { return peers_.sent_status("m-cycles") == kStatusCompleted; }, std::chrono::seconds(60)))
      << "sender " << peers_.sent_status("m-cycles") << ", receiver " << peers_.received_status("m-cycles");
  ASSERT_TRUE(eventually([&] { return peers_.received_status("m-cycles") == kStatusCompleted; }));
  EXPECT_EQ(read_file(peers_.receiver.download_dir() / "cycles.bin"), content);
}

// A cancel that crosses the last chunk while the receiver publishes it: the published file is
// the outcome, on both sides, whichever side canceled.
TEST_F(TwoPeerTransfers, ACancelCrossingThePublishEndsCompletedOnBothSides) {
  for (bool sender_cancels : {true, false}) {
    SCOPED_TRACE(sender_cancels ? "the sender cancels" : "the receiver cancels");
    const std::string id = sender_cancels ? "m-end-s" : "m-end-r";
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> publishing{false};
    peers_.receiver.manager()->receive_janitor->sync_folder = [&publishing, released](const fs::path& dir) {
      publishing = true;
      released.wait();
      return sync_directory(dir);
    };
    const std::string content = pattern(5000, sender_cancels ? 3 : 4);
    const std::string name = id + ".bin";
    peers_.send(id, peers_.write_source(name, content));
    ASSERT_TRUE(eventually([&] { return publishing.load(); }));

    ASSERT_TRUE(sender_cancels ? peers_.sender_control(id, "cancel") : peers_.receiver_control(id, "cancel"));
    ASSERT_TRUE(eventually([&] { return peers_.sent_status(id) == kStatusCanceled; }));
    ASSERT_TRUE(
        eventually([&] { return peers_.receiver.run(holds_id(peers_.receiver.manager()->canceled_transfers, id)); }));
    release.set_value();

    ASSERT_TRUE(eventually([&] { return peers_.received_status(id) == kStatusCompleted; }));
    ASSERT_TRUE(eventually([&] { return peers_.sent_status(id) == kStatusCompleted; })) << peers_.sent_status(id);
    EXPECT_EQ(read_file(peers_.receiver.download_dir() / name), content);
    EXPECT_EQ(peers_.receiver.stored_message(id)->status, kStatusCompleted);
    EXPECT_TRUE(eventually([&] { return peers_.sender.stored_message(id)->status == kStatusCompleted; }));
  }
}

// The sender was stopped after the receiver had published the file but before it heard so; at
// its start the transfer is failed there, and its retry reaches a receiver that has long
// completed it. The receiver keeps its one copy and tells the sender, which ends completed too.
TEST_F(TwoPeerTransfers, ARetryOfAFilePublishedHereEndsCompletedWithoutASecondCopy) {
  const std::string content = pattern(2 * 4'194'304 + 11, 5);
  peers_.send("m-published", peers_.write_source("published.bin", content));
  ASSERT_TRUE(eventually([&] { return peers_.sent_status("m-published") == kStatusCompleted; }));
  ASSERT_TRUE(eventually([&] { return peers_.received_status("m-published") == kStatusCompleted; }));
  ChatMessage interrupted = *peers_.sent("m-published");
  interrupted.status = kStatusFailed;
  interrupted.error = "Transfer interrupted because the app was closed.";
  peers_.sender.store_message(interrupted);
  peers_.sender.put_in_memory(interrupted);

  ASSERT_TRUE(peers_.sender_control("m-published", "retry"));
  ASSERT_TRUE(eventually([&] { return peers_.sent_status("m-published") == kStatusCompleted; }))
      << peers_.sent_status("m-published");
  EXPECT_TRUE(eventually([&] { return peers_.sender.stored_message("m-published")->status == kStatusCompleted; }));
  EXPECT_EQ(peers_.received_status("m-published"), kStatusCompleted);
  EXPECT_EQ(peers_.receiver.stored_message("m-published")->status, kStatusCompleted);
  EXPECT_EQ(peers_.receive_folder(), std::vector<std::string>{"published.bin"});
  EXPECT_EQ(read_file(peers_.receiver.download_dir() / "published.bin"), content);
}

struct ShownProgress {
  std::chrono::steady_clock::time_point at;
  std::string status;
  std::optional<std::uint64_t> speed;
};

// The message's "chat-message-updated" events on one side, in the order they went out.
std::vector<ShownProgress> shown_progress(const test::RecordingEventSink& events, const std::string& id) {
  std::vector<ShownProgress> shown;
  for (const test::RecordedEvent& event : events.events()) {
    if (event.name != "chat-message-updated") continue;
    const nlohmann::json message = nlohmann::json::parse(event.payload, nullptr, false);
    if (!message.is_object() || message.value("message_id", "") != id) continue;
    std::optional<std::uint64_t> speed;
    if (message["speed"].is_number_unsigned()) speed = message["speed"].get<std::uint64_t>();
    shown.push_back({event.at, message.value("status", ""), speed});
  }
  return shown;
}

// At a speed limit the rate is steady: once the transfer has run for a while, every speed that
// either side shows is within 10 % of the bytes that passed between them per second over three
// seconds, counted by a relay on the way, and a speed is shown throughout, also while no chunk
// ends. The sender counts its bytes as its socket takes them and the receiver as it reads them:
// the kernel's buffers lie between them and the relay, so the three seconds may end up to a
// second before or after the report.
TEST_F(TwoPeerTransfers, SpeedsShownAtALimitAreTheRateAtWhichTheBytesMoveOnBothSides) {
  using Clock = std::chrono::steady_clock;
  peers_.sender.manager()->speed_limiter->set_limit(4);
  test::CountingRelay relay(peers_.receiver_port);
  const std::string content = pattern(8 * 4'194'304, 21);
  peers_.send("m-rate", peers_.write_source("rate.bin", content), relay.port());
  ASSERT_TRUE(eventually([&] { return peers_.sent_status("m-rate") == kStatusCompleted; }, 60s))
      << peers_.sent("m-rate")->error.value_or("");
  ASSERT_TRUE(eventually([&] { return peers_.received_status("m-rate") == kStatusCompleted; }));
  EXPECT_EQ(read_file(peers_.receiver.download_dir() / "rate.bin"), content);

  for (bool sending : {true, false}) {
    SCOPED_TRACE(sending ? "sender" : "receiver");
    const std::vector<ShownProgress> shown =
        shown_progress(sending ? peers_.sender.events() : peers_.receiver.events(), "m-rate");
    auto first_speed = std::find_if(shown.begin(), shown.end(), [](const ShownProgress& p) {
      return p.status == kStatusTransferring && p.speed.value_or(0) > 0;
    });
    ASSERT_NE(first_speed, shown.end());
    // The meter has measured over its whole window, and the relay over its own.
    const Clock::time_point steady_from = first_speed->at + 3s;
    std::size_t steady = 0;
    std::optional<Clock::time_point> previous;
    for (const ShownProgress& p : shown) {
      if (p.status != kStatusTransferring || p.at < steady_from) continue;
      ++steady;
      const double shown_speed = static_cast<double>(p.speed.value_or(0));
      double moved = relay.rate(p.at, 3s);
      for (auto lag = -1000ms; lag <= 1000ms; lag += 50ms) {
        const double rate = relay.rate(p.at + lag, 3s);
        if (std::abs(rate - shown_speed) < std::abs(moved - shown_speed)) moved = rate;
      }
      EXPECT_NEAR(shown_speed, moved, 0.1 * moved)
          << std::chrono::duration<double>(p.at - first_speed->at).count() << " s in";
      if (previous) {
        EXPECT_LE(p.at - *previous, 1s) << "a speed shown throughout";
      }
      previous = p.at;
    }
    EXPECT_GE(steady, 6u);
  }
}

// Paused on the receiving side and resumed from the sending side: the chunks cut by the pause go
// again from their start, so the count of chunks held stands still for seconds at the limit. The
// receiver shows the speed of the bytes arriving meanwhile, and the file completes.
TEST_F(TwoPeerTransfers, AResumeFromTheSenderShowsTheReceiverASpeedBeforeAnyChunkEnds) {
  peers_.sender.manager()->speed_limiter->set_limit(2);
  const std::string content = pattern(3 * 4'194'304, 22);
  peers_.send("m-resumed", peers_.write_source("resumed.bin", content));
  ASSERT_TRUE(eventually([&] { return peers_.received_status("m-resumed") == kStatusTransferring; }));
  ASSERT_TRUE(peers_.receiver_control("m-resumed", "pause"));
  ASSERT_TRUE(eventually([&] { return peers_.sent_status("m-resumed") == kStatusPaused; }));
  std::this_thread::sleep_for(500ms);
  const float held = peers_.received("m-resumed")->progress.value_or(0);

  ASSERT_TRUE(peers_.sender_control("m-resumed", "resume"));
  EXPECT_TRUE(eventually(
      [&] {
        const ChatMessage shown = *peers_.received("m-resumed");
        return shown.status == kStatusTransferring && shown.speed.value_or(0) > 0 && shown.progress == held;
      },
      20s))
      << "the receiver shows " << peers_.received_status("m-resumed") << " at "
      << peers_.received("m-resumed")->progress.value_or(0) << " % from " << held << " %";
  peers_.sender.manager()->speed_limiter->set_limit(0);
  ASSERT_TRUE(eventually([&] { return peers_.received_status("m-resumed") == kStatusCompleted; }));
  ASSERT_TRUE(eventually([&] { return peers_.sent_status("m-resumed") == kStatusCompleted; }));
  EXPECT_EQ(read_file(peers_.receiver.download_dir() / "resumed.bin"), content);
}

Device loopback_device(const std::string& id, std::uint16_t port) {
  Device device;
  device.device_id = id;
  device.device_name = "Peer";
  device.device_type = "desktop";
  device.ip = "127.0.0.1";
  device.port = port;
  return device;
}

// A sender that was stopped mid-transfer holds the file's message only as a stored row, with no
// job; the receiver's retry brings the job back from that row and the file arrives.
TEST_F(TwoPeerTransfers, TheReceiversRetryRunsAJobThatTheSenderKnowsOnlyFromItsStoredMessage) {
  const std::string content = pattern(4'194'304 + 3, 6);
  const fs::path source = peers_.write_source("stored.bin", content);
  ChatMessage sent = test::make_message("m-stored", peers_.receiver_id, kStatusFailed);
  sent.file_id = compute_file_id(source, peers_.sender_id).value_or("");
  sent.file_name = "stored.bin";
  sent.file_size = content.size();
  sent.file_path = source.string();
  sent.error = "Transfer interrupted because the app was closed.";
  peers_.sender.store_message(sent);
  peers_.sender.store_device(loopback_device(peers_.receiver_id, peers_.receiver_port));
  ChatMessage received = sent;
  received.device_id = peers_.sender_id;
  received.direction = kDirectionReceive;
  received.file_path.reset();
  peers_.receiver.store_message(received);
  peers_.receiver.put_in_memory(received);
  peers_.receiver.store_device(loopback_device(peers_.sender_id, peers_.sender_port));

  ASSERT_TRUE(peers_.receiver_control("m-stored", "retry"));
  ASSERT_TRUE(eventually([&] { return peers_.received_status("m-stored") == kStatusCompleted; }))
      << peers_.received_status("m-stored");
  ASSERT_TRUE(eventually([&] { return peers_.sent_status("m-stored") == kStatusCompleted; }));
  EXPECT_EQ(read_file(peers_.receiver.download_dir() / "stored.bin"), content);
  EXPECT_EQ(peers_.sender.run(restore_outgoing_job(peers_.sender.context(), "m-stored")), true);
  // A message that is no file sent from here gets no job.
  EXPECT_FALSE(peers_.receiver.run(restore_outgoing_job(peers_.receiver.context(), "m-stored")));
}

}  // namespace
}  // namespace skiff
