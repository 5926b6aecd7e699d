/*
 * Runs pause, resume, cancel and retry against scripted peers and checks each effect in the places
 * it must agree: the stored row, the message in memory, the paused and canceled marks, and the
 * control the peer receives. Messages without a job, such as received files and rows from an
 * earlier run, are planted directly in the database; files sent through send_files get a job in
 * this run's engine. Pushes and transfers go on beside the test, so what the peer sees is mostly
 * polled for, while the local status is often read as soon as the command has answered.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "commands/send_commands.h"
#include "commands/transfer_commands.h"
#include "state_fixture.h"
#include "support/db_test_util.h"
#include "support/eventually.h"
#include "support/scripted_http_server.h"
#include "support/scripted_receiver.h"
#include "transfer/receive/receive_files.h"
#include "transfer/wire/send_requests.h"
#include "transfer/control/local_control.h"
#include "transfer/table_ops.h"

namespace skiff::test {
namespace {

using namespace skiff::commands;
using nlohmann::json;

// The four commands share one signature, so a test can hold them in a table or loop over them as
// plain function pointers.
class TransferCommands : public ::testing::Test {
 protected:
  using Command = boost::asio::awaitable<Result<commands::Answer>> (*)(std::shared_ptr<AppState>, std::string);

  Result<commands::Answer> call(Command command, const std::string& id) { return f_.run(command(f_.state(), id)); }
  // A missing row reads as an empty status, so a comparison fails with a message instead of
  // dereferencing an empty optional.
  std::string status_of(const std::string& id) {
    auto stored = f_.engine().stored_message(id);
    return stored ? stored->status : "";
  }
  // Id and action must match in the same control, so one left by an earlier step for another
  // message or another action does not count.
  bool peer_got(const ScriptedReceiver& receiver, const std::string& id, const std::string& action) {
    return eventually([&] {
      for (const auto& control : receiver.controls()) {
        if (control.message_id == id && control.action == action) return true;
      }
      return false;
    });
  }
  // Plants a received file as if a transfer had got to 30 percent. The speed and progress are set
  // so that a test can tell what a command clears from what it keeps. With in_memory false only
  // the database row exists, as for a message that is not loaded.
  void received(const std::string& id, const char* status, bool in_memory = true) {
    ChatMessage message = make_message(id, "peer", status, kDirectionReceive);
    message.speed = 1000;
    message.progress = 30.0F;
    f_.engine().store_message(message);
    if (in_memory) f_.engine().put_in_memory(message);
  }

  CommandFixture f_;
};

TEST_F(TransferCommands, ReceivedFilesTakeTheSyncRoadToTheLiveOrSavedSender) {
  ScriptedReceiver sender;
  f_.add_live(CommandFixture::peer("peer", sender.port()));
  received("incoming", kStatusTransferring);
  ASSERT_EQ(*call(pause_transfer, "incoming"), "null");
  EXPECT_TRUE(peer_got(sender, "incoming", "pause"));
  auto memory = f_.engine().memory_messages("peer");
  ASSERT_EQ(memory.size(), 1u);
  EXPECT_EQ(memory[0].status, kStatusPaused);
  // A pause drops the speed but keeps the progress, so the 30 planted by received() must still be
  // there.
  EXPECT_FALSE(memory[0].speed.has_value());
  EXPECT_EQ(memory[0].progress, 30.0F);
  EXPECT_EQ(status_of("incoming"), kStatusPaused);
  EXPECT_TRUE(f_.run(holds_id(f_.engine().manager()->paused_transfers, "incoming")));

  // Known only as a saved device, and not in memory: the stored copy changes, memory stays empty.
  f_.remove_live("peer");
  f_.engine().store_device(CommandFixture::peer("peer", sender.port()));
  received("stored-only", kStatusPaused, false);
  ASSERT_EQ(*call(resume_transfer, "stored-only"), "null");
  EXPECT_TRUE(peer_got(sender, "stored-only", "resume"));
  EXPECT_EQ(status_of("stored-only"), kStatusTransferring);
  // The one message is still "incoming" from the first half; the stored-only one was not pulled
  // into memory by its resume.
  EXPECT_EQ(f_.engine().memory_messages("peer").size(), 1u);
}

// "peer" is neither live nor saved here, so there is no address to send a control to. A cancel has
// to work even so, or a transfer from a vanished device could never be ended.
TEST_F(TransferCommands, AnUnknownPeerRefusesAllButCancel) {
  received("orphan", kStatusTransferring);
  for (Command command : {pause_transfer, resume_transfer, retry_transfer}) {
    Result<commands::Answer> result = call(command, "orphan");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, kDeviceUnknown);
  }
  // Checked after all three refusals: a refused command must not have changed the row first.
  EXPECT_EQ(status_of("orphan"), kStatusTransferring);
  std::ofstream(f_.engine().download_dir() / "file-orphan.part") << "partial";

  ASSERT_EQ(*call(cancel_transfer, "orphan"), "null");
  EXPECT_EQ(status_of("orphan"), kStatusCanceled);
  EXPECT_TRUE(f_.run(holds_id(f_.engine().manager()->canceled_transfers, "orphan")));

  // An id without a message gets its own error, distinct from the unknown device above.
  Result<commands::Answer> missing = call(pause_transfer, "no-such-message");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, kTransferNotFound);
}

// An ended received file changes only by a retry (any ended status) or by the cancel of a
// failure, which also discards the partial data that a retry would have resumed from; pause and
// resume, and a cancel of a completed or canceled file, leave it as it is. Every action still
// goes to the sender.
TEST_F(TransferCommands, ACancelOfAFailedReceivedFileCancelsItAndDiscardsItsPartialData) {
  ScriptedReceiver sender;
  f_.add_live(CommandFixture::peer("peer", sender.port()));
  struct Case {
    const char* status;
    Command command;
    const char* action;
    const char* after;
  };
  const Case cases[] = {
      {kStatusCompleted, pause_transfer, "pause", kStatusCompleted},
      {kStatusCompleted, resume_transfer, "resume", kStatusCompleted},
      {kStatusCompleted, cancel_transfer, "cancel", kStatusCompleted},
      {kStatusCompleted, retry_transfer, "retry", kStatusPending},
      {kStatusFailed, pause_transfer, "pause", kStatusFailed},
      {kStatusFailed, resume_transfer, "resume", kStatusFailed},
      {kStatusFailed, cancel_transfer, "cancel", kStatusCanceled},
      {kStatusFailed, retry_transfer, "retry", kStatusPending},
      {kStatusCanceled, pause_transfer, "pause", kStatusCanceled},
      {kStatusCanceled, resume_transfer, "resume", kStatusCanceled},
      {kStatusCanceled, cancel_transfer, "cancel", kStatusCanceled},
      {kStatusCanceled, retry_transfer, "retry", kStatusPending},
  };
  const std::filesystem::path folder = f_.engine().download_dir();
  for (const Case& c : cases) {
    // Status and action together make the id unique, so the twelve cases share one database and
    // one peer without meeting each other's rows, files or marks.
    const std::string id = std::string(c.status) + "-" + c.action;
    SCOPED_TRACE(id);
    received(id, c.status);
    const std::filesystem::path part = part_file_path_for(folder, "file-" + id, id);
    const std::filesystem::path bitmap = chunk_bitmap_path_for(folder, "file-" + id, id);
    // Both files are created for every case, so that the cases which must keep them are checked as
    // well as the one that must delete them.
    std::ofstream(part) << "partial";
    std::ofstream(bitmap) << '\x01';

    ASSERT_EQ(*call(c.command, id), "null");
    EXPECT_EQ(status_of(id), c.after);
    // Messages of earlier cases stay in memory under the same peer; the last one belongs to this
    // case.
    EXPECT_EQ(f_.engine().memory_messages("peer").back().status, c.after);
    EXPECT_TRUE(peer_got(sender, id, c.action));
    // True for a single row of the table, the cancel of a failed file. The cancel of an already
    // canceled file also ends as canceled, but its starting status rules it out: its files stay
    // and no cancel mark is set.
    const bool discarded = std::string(c.after) == kStatusCanceled && std::string(c.status) == kStatusFailed;
    EXPECT_EQ(std::filesystem::exists(part), !discarded);
    EXPECT_EQ(std::filesystem::exists(bitmap), !discarded);
    EXPECT_EQ(f_.run(holds_id(f_.engine().manager()->canceled_transfers, id)), discarded);
    EXPECT_FALSE(f_.run(holds_id(f_.engine().manager()->paused_transfers, id)));
  }
}

// A file sent by an earlier run is only a stored row, with no job: the retry brings the job back
// from the row and the file goes again. A row that names no file (a picked copy, deleted once
// sent) keeps the sync road: pending here, "retry" to the peer, no job.
TEST_F(TransferCommands, ARetryOfAFileSentByAnEarlierRunSendsItAgain) {
  f_.engine().start_on_free_port();
  ScriptedReceiver receiver;
  f_.engine().store_device(CommandFixture::peer("peer", receiver.port()));
  const std::filesystem::path file = f_.engine().dir() / "earlier.bin";
  std::ofstream(file) << std::string(1500, 'e');
  ChatMessage earlier = make_message("earlier", "peer", kStatusFailed);
  earlier.file_name = "earlier.bin";
  earlier.file_size = 1500;
  earlier.file_id = std::string(64, 'a');
  earlier.file_path = file.string();
  earlier.error = "Transfer interrupted because the app was closed.";
  f_.engine().store_message(earlier);
  // The same row except for its id and the missing path, so the path alone accounts for the
  // different outcome.
  ChatMessage nameless = earlier;
  nameless.message_id = "nameless";
  nameless.file_path.reset();
  f_.engine().store_message(nameless);

  ASSERT_EQ(*call(retry_transfer, "earlier"), "null");
  EXPECT_TRUE(peer_got(receiver, "earlier", "retry"));
  // The command answers before the file has gone, so completion is polled for.
  EXPECT_TRUE(eventually([&] { return status_of("earlier") == kStatusCompleted; })) << status_of("earlier");
  EXPECT_EQ(receiver.assembled("earlier"), std::string(1500, 'e'));

  ASSERT_EQ(*call(retry_transfer, "nameless"), "null");
  EXPECT_TRUE(peer_got(receiver, "nameless", "retry"));
  EXPECT_EQ(status_of("nameless"), kStatusPending);
  auto jobs = f_.engine().manager()->outgoing_jobs;
  // The table is a parameter and not a capture: a coroutine keeps its by-value parameters in its
  // own frame, while captures live in the lambda object.
  auto job_count = [](SharedTable<OutgoingJob> table) -> boost::asio::awaitable<std::size_t> {
    auto access = co_await table->read();
    co_return access->size();
  };
  // The job of "earlier" is still in the table after completion, so 1 means that "nameless" added
  // none.
  EXPECT_EQ(f_.run(job_count(jobs)), 1u) << "only the file named by its row has a job";
}

// A received file canceled here and then retried: the sender's new run must not meet this
// side's own cancel mark, which would refuse its chunks.
TEST_F(TransferCommands, ARetryOfACanceledReceivedFileClearsItsCancelMark) {
  ScriptedReceiver sender;
  f_.add_live(CommandFixture::peer("peer", sender.port()));
  received("incoming", kStatusTransferring);
  ASSERT_EQ(*call(cancel_transfer, "incoming"), "null");
  // Proves that the mark was set, without which the final check would pass even if the retry
  // cleared nothing.
  ASSERT_TRUE(f_.run(holds_id(f_.engine().manager()->canceled_transfers, "incoming")));
  ASSERT_EQ(*call(retry_transfer, "incoming"), "null");
  EXPECT_TRUE(peer_got(sender, "incoming", "retry"));
  EXPECT_EQ(status_of("incoming"), kStatusPending);
  EXPECT_FALSE(f_.run(holds_id(f_.engine().manager()->canceled_transfers, "incoming")));
}

TEST_F(TransferCommands, UnreadableStorageFailsTheSyncRoadBeforeAnyChange) {
  received("incoming", kStatusTransferring);
  {
    MovedTable lock(f_.engine().dir() / "skiffdrop.db", "chat_messages");
    Result<commands::Answer> result = call(pause_transfer, "incoming");
    ASSERT_FALSE(result);
    // rfind with position 0 tests for a prefix; the rest of the text may carry the storage error's
    // own detail.
    EXPECT_EQ(result.error().text.rfind(kReadMessageFailed, 0), 0u) << result.error().text;
  }
  // The failed read must come before the change in memory, or the two copies would disagree.
  EXPECT_EQ(f_.engine().memory_messages("peer")[0].status, kStatusTransferring);
}

// Copies the action out while the read access is held, and gives nullopt when nothing is queued
// for the id. Table and id are taken by value so that they outlive the suspension.
boost::asio::awaitable<std::optional<std::string>> queued_action(SharedTable<PendingControl> table, std::string id) {
  auto access = co_await table->read();
  auto found = access->find(id);
  if (found == access->end()) co_return std::nullopt;
  co_return found->second.action;
}

// A peer that takes connections and never answers. The cancel waits for its status push, which
// ends at the push's 5 s limit (here given up at once); the transfer is canceled here all the
// same and "cancel" stays queued for the peer.
TEST_F(TransferCommands, CancelToAPeerThatNeverAnswersEndsAtThePushLimitCanceledHere) {
  ScriptedHttpServer silent([](const ScriptedRequest&) { return ScriptedReply{ScriptedReply::Action::kStall}; });
  f_.add_live(CommandFixture::peer("peer", silent.port()));
  // Replaces the engine's client before the first send. Each deadline now really lasts 50 ms, but
  // the list keeps the time-out that was asked for, which is how the 5 s limit can be checked
  // without waiting for it.
  f_.speed_up_deadlines(std::chrono::milliseconds(50));
  // Every job slot taken: the job stays queued and only the cancel talks to the peer.
  std::vector<SemaphorePermit> slots;
  while (auto permit = f_.engine().manager()->job_slots->try_acquire()) slots.push_back(std::move(*permit));
  const std::filesystem::path file = f_.engine().dir() / "outgoing.bin";
  std::ofstream(file) << "waits for a slot";
  Result<commands::Answer> sent = f_.run(send_files(f_.state(), "peer", {file.string()}, std::nullopt));
  ASSERT_TRUE(sent) << sent.error().text;
  // The answer is an array of arrays; the first item of the first entry is the message id.
  const std::string id = json::parse(*sent)[0][0];

  ASSERT_EQ(*call(cancel_transfer, id), "null");
  EXPECT_EQ(status_of(id), kStatusCanceled);
  EXPECT_EQ(f_.engine().memory_messages("peer")[0].status, kStatusCanceled);
  const auto asked = f_.deadlines();
  // Other requests may have asked for deadlines too, so the push's limit only has to be among
  // them.
  EXPECT_NE(std::find(asked.begin(), asked.end(), kStatusPushTimeout), asked.end());
  EXPECT_TRUE(eventually([&] {
    for (const ScriptedRequest& request : silent.requests()) {
      if (request.target == "/transfer-status" && request.body.find("\"canceled\"") != std::string::npos) return true;
    }
    return false;
  }));
  EXPECT_EQ(f_.run(queued_action(f_.engine().manager()->pending_controls, id)), std::optional<std::string>("cancel"));
  EXPECT_TRUE(f_.run(holds_id(f_.engine().manager()->canceled_transfers, id)));
  // The permits are held until every check is done; given back earlier, they would let the queued
  // job start and talk to the peer as well.
  slots.clear();
}

// Starts each test with a job of this run that has reached the peer and is stopped at a known
// point: its probe has arrived and the answer is held back. The commands then act on a running
// transfer without racing against its completion.
class EngineRoad : public TransferCommands {
 protected:
  // Probes are held before the file is sent, since a small file could otherwise complete before
  // the test begins. Waiting for the first probe then makes sure the run has got that far.
  void SetUp() override {
    f_.engine().start_on_free_port();
    receiver_.hold_probes(true);
    f_.add_live(CommandFixture::peer("peer", receiver_.port()));
    const std::filesystem::path file = f_.engine().dir() / "outgoing.bin";
    std::ofstream(file) << std::string(1000, 'x');
    Result<commands::Answer> sent = f_.run(send_files(f_.state(), "peer", {file.string()}, std::nullopt));
    ASSERT_TRUE(sent) << sent.error().text;
    id_ = json::parse(*sent)[0][0];
    ASSERT_TRUE(receiver_.wait_for_probes(1));
  }
  // Lets a run that still waits for its probe answer go on before the receiver is destroyed.
  void TearDown() override { receiver_.release_probe(id_); }

  ScriptedReceiver receiver_;
  std::string id_;
};

// The steps build on each other: each command meets the status the previous one left, ending with
// a retry that brings a canceled file to completion.
TEST_F(EngineRoad, PauseResumeCancelRetryOfThisRunsJobReachThePeer) {
  ASSERT_EQ(*call(pause_transfer, id_), "null");
  EXPECT_TRUE(peer_got(receiver_, id_, "pause"));
  EXPECT_TRUE(receiver_.wait_for_status(id_, kStatusPaused));
  EXPECT_EQ(f_.engine().memory_messages("peer")[0].status, kStatusPaused);

  ASSERT_EQ(*call(resume_transfer, id_), "null");
  EXPECT_TRUE(peer_got(receiver_, id_, "resume"));

  ASSERT_EQ(*call(cancel_transfer, id_), "null");
  EXPECT_TRUE(peer_got(receiver_, id_, "cancel"));
  EXPECT_TRUE(receiver_.wait_for_status(id_, kStatusCanceled));
  EXPECT_EQ(status_of(id_), kStatusCanceled);

  // Canceled: a pause takes the sync road and answers null; the status stays final.
  ASSERT_EQ(*call(pause_transfer, id_), "null");
  EXPECT_EQ(status_of(id_), kStatusCanceled);

  // The hold from SetUp is still in force; without the release the retried run would wait at its
  // probe and never complete.
  receiver_.release_probe(id_);
  ASSERT_EQ(*call(retry_transfer, id_), "null");
  EXPECT_TRUE(peer_got(receiver_, id_, "retry"));
  EXPECT_TRUE(eventually([&] { return status_of(id_) == kStatusCompleted; }));
  EXPECT_EQ(receiver_.assembled(id_), std::string(1000, 'x'));
}

// A retry while the job waits for its probe answer: the replaced run ends quietly, so one run
// sends the file, whole, and the message completes once.
TEST_F(EngineRoad, ARetryMidTransferLeavesOneRun) {
  ASSERT_EQ(f_.engine().memory_messages("peer")[0].status, kStatusTransferring);
  ASSERT_EQ(*call(retry_transfer, id_), "null");
  EXPECT_TRUE(peer_got(receiver_, id_, "retry"));
  // The second probe shows that the new run has started while the first is still unanswered.
  // Releasing only now gives the replaced run its chance to go on wrongly, which the counts below
  // would show.
  ASSERT_TRUE(receiver_.wait_for_probes(2));
  receiver_.release_probe(id_);
  ASSERT_TRUE(eventually([&] { return status_of(id_) == kStatusCompleted; }));
  // The receiver must have the completed push before the pushes are counted, or the count could be
  // taken too early.
  ASSERT_TRUE(receiver_.wait_for_status(id_, kStatusCompleted));

  EXPECT_EQ(receiver_.assembled(id_), std::string(1000, 'x'));
  // The 1000 bytes fit in one chunk, so the order is just index 0. If both runs had sent the file,
  // 0 would appear twice.
  EXPECT_EQ(receiver_.chunk_order(id_), std::vector<std::uint64_t>{0});
  std::size_t completed_pushes = 0;
  // The comparison adds 1 or 0, so this counts the completed pushes; a second one would mean the
  // replaced run had also reported.
  for (const auto& status : receiver_.statuses(id_)) completed_pushes += status.status == kStatusCompleted;
  EXPECT_EQ(completed_pushes, 1u);
  std::size_t completed_events = 0;
  for (const auto& event : f_.engine().events().events()) {
    if (event.name != kEventChatMessageUpdated) continue;
    const json message = json::parse(event.payload);
    completed_events += message["message_id"] == id_ && message["status"] == kStatusCompleted;
  }
  EXPECT_EQ(completed_events, 1u);
  const auto memory = f_.engine().memory_messages("peer");
  ASSERT_EQ(memory.size(), 1u);
  EXPECT_EQ(memory[0].status, kStatusCompleted);
}

}  // namespace
}  // namespace skiff::test
