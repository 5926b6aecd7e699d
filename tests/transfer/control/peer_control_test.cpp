/*
 * Exercises pause, resume, cancel, retry and status reports between two peers, from both ends. One
 * fixture queues or sends actions to a scripted HTTP server and checks which requests arrive. The
 * other starts this instance's own server, posts to it, then reads the manager's maps, marks and
 * messages to see what changed. Shared state is read in small coroutines that hold the manager's
 * locks and are run to completion by the fixture. Tests of outgoing files plant a job and its
 * control before posting. Deliveries and runs finish in the background, so their results are
 * polled for.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/eventually.h"
#include "support/raw_tcp_client.h"
#include "support/scripted_receiver.h"
#include "support/scripted_settle.h"
#include "support/transfer_fixture.h"
#include "transfer/control/message_peer.h"
#include "transfer/wire/control_delivery.h"
#include "transfer/send/file_facts.h"
#include "transfer/send/job_queue.h"
#include "transfer/receive/receive_files.h"
#include "transfer/wire/send_requests.h"

namespace skiff {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::ScriptedHttpServer;
using test::ScriptedReceiver;
using test::ScriptedReply;

using test::eventually;

// The manager is taken by value, so the coroutine frame owns it across the co_await. The access
// object lives until the return, which means the size is read while the lock is held.
asio::awaitable<std::size_t> pending_count(std::shared_ptr<TransferManager> manager) {
  auto access = co_await manager->pending_controls->read();
  co_return access->size();
}

// control_senders is a member of the manager itself, not a shared pointer, so the by-value manager
// also keeps this lock alive while the coroutine waits for it.
asio::awaitable<std::size_t> sender_count(std::shared_ptr<TransferManager> manager) {
  auto access = co_await manager->control_senders.lock();
  co_return access->size();
}

// Covers the sending side alone: no server of this instance is started, and a scripted peer stands
// at the other end.
class ControlDeliveryTest : public testing::Test {
 protected:
  // Success means the action was accepted for delivery, not that it arrived: a peer that answers
  // 503 still leaves this call successful.
  Status queue(const std::string& id, const std::string& action, std::uint16_t port) {
    return fixture_.run(queue_transfer_control(fixture_.manager(), "127.0.0.1", id, action, port));
  }
  // Both counts must be zero, so neither a waiting action nor a registered sender is left. They
  // are read under separate locks, one after the other, so the result is not one atomic snapshot.
  // Poll it with eventually() while a delivery may be under way.
  bool idle() {
    return fixture_.run(pending_count(fixture_.manager())) == 0 && fixture_.run(sender_count(fixture_.manager())) == 0;
  }

  test::TransferFixture fixture_;
};

TEST_F(ControlDeliveryTest, OnlyTheLatestActionReachesAPeerThatWasAway) {
  // The peer refuses (as good as unreachable) until the newer action is what arrives.
  const std::string resume = remote_transfer_control_to_json({"m-1", "resume"});
  // Written by the peer's script and read by the polling test body, hence atomic.
  std::atomic<bool> back{false};
  ScriptedHttpServer peer([&](const test::ScriptedRequest& request) {
    // The flag is set before the reply is chosen, so the very request that carries the resume is
    // the first one accepted. Setting it afterwards would refuse that request and make a second
    // resume necessary.
    if (request.body == resume) back = true;
    return back ? ScriptedReply{} : ScriptedReply{.status = 503};
  });
  ASSERT_TRUE(queue("m-1", "pause", peer.port()));
  // Waiting here proves the pause was already attempted when the resume is queued. Without it the
  // resume could take the pause's place before anything was sent, and the replacement of an action
  // under retry would go untested.
  ASSERT_TRUE(peer.wait_for_requests(1));
  ASSERT_TRUE(queue("m-1", "resume", peer.port()));
  // The flag alone turns true while the accepting reply is still on its way, so idle() is needed
  // too before the requests are counted.
  ASSERT_TRUE(eventually([&] { return back.load() && idle(); }));
  // Only resumes are counted, because the number of refused pauses depends on timing.
  std::size_t accepted = 0;
  for (const auto& request : peer.requests()) {
    if (request.body == resume) ++accepted;
  }
  EXPECT_EQ(accepted, 1u);
  EXPECT_EQ(peer.requests().back().body, resume) << "nothing follows the delivered action";
}

TEST_F(ControlDeliveryTest, AnActionQueuedAgainDuringItsDeliveryIsSentOnce) {
  // The delay keeps the first delivery open for 300 ms, so both later actions are queued while it
  // is in flight. The resume is replaced by a pause equal to the one being delivered, which leaves
  // nothing more to send.
  ScriptedHttpServer peer([](const test::ScriptedRequest&) { return ScriptedReply{.delay = 300ms}; });
  ASSERT_TRUE(queue("m-2", "pause", peer.port()));
  ASSERT_TRUE(peer.wait_for_requests(1));
  ASSERT_TRUE(queue("m-2", "resume", peer.port()));
  ASSERT_TRUE(queue("m-2", "pause", peer.port()));
  ASSERT_TRUE(eventually([&] { return idle(); }));
  // Allows a wrongly sent second request time to arrive; counting at the first idle moment could
  // miss it.
  std::this_thread::sleep_for(100ms);
  // A fatal check, because the lines below index the first request.
  ASSERT_EQ(peer.request_count(), 1u);
  EXPECT_EQ(peer.requests()[0].body, remote_transfer_control_to_json({"m-2", "pause"}));
  EXPECT_EQ(peer.requests()[0].header("X-Device-Id"), std::nullopt) << "control requests carry no device headers";
}

TEST_F(ControlDeliveryTest, UnknownActionsAreRefusedAndNothingIsQueued) {
  // "Pause" shows that the match is case-sensitive, and the empty string that a missing action is
  // refused like an unknown one. The refusal comes from queueing itself, so it does not matter
  // what listens on the port.
  for (const char* action : {"Pause", "stop", ""}) {
    const Status queued = queue("m-3", action, 9);
    ASSERT_FALSE(queued) << action;
    EXPECT_EQ(queued.error().text, "Unsupported transfer control action");
  }
  // No polling is needed: a refused action must never have entered the queue.
  EXPECT_TRUE(idle());
}

TEST_F(ControlDeliveryTest, OneDeliveryTriesThreeTimes) {
  ScriptedHttpServer peer(
      [](const test::ScriptedRequest&) { return ScriptedReply{.status = 404, .body = "Not found"}; });
  auto client = fixture_.manager()->http_client;
  // The clock starts before the first attempt. Three attempts taking at least 360 ms in total show
  // that there are waits between them. Only a lower bound is checked, so a slow machine does not
  // fail the test.
  const auto start = std::chrono::steady_clock::now();
  const Status sent = fixture_.run(send_transfer_control(client, "127.0.0.1", peer.port(), "m-4", "cancel"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(peer.request_count(), 3u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 360ms);
  // Delivery is judged by the HTTP status: with the default status, an arbitrary body still counts
  // as success.
  peer.set_script([](const test::ScriptedRequest&) { return ScriptedReply{.body = "anything"}; });
  EXPECT_TRUE(fixture_.run(send_transfer_control(client, "127.0.0.1", peer.port(), "m-4", "cancel")));

  // A status push is one attempt; refusals and an absent peer fail it.
  peer.set_script([](const test::ScriptedRequest&) { return ScriptedReply{.status = 500}; });
  RemoteTransferStatus status{"m-4", "paused", std::nullopt, std::nullopt, std::nullopt};
  const Status pushed = fixture_.run(push_transfer_status(status, client, "127.0.0.1", "me", peer.port()));
  ASSERT_FALSE(pushed);
  // The error text is searched, not compared whole, so only the status code and its reason phrase
  // are fixed here.
  EXPECT_NE(pushed.error().text.find("500 Internal Server Error"), std::string::npos);
  // The push was the last request sent, so back() is the push and not one of the earlier control
  // requests. Unlike those, it names its sender in X-Device-Id.
  const auto requests = peer.requests();
  EXPECT_EQ(requests.back().target, "/transfer-status");
  EXPECT_EQ(requests.back().header("X-Device-Id"), "me");
  EXPECT_EQ(requests.back().body, remote_transfer_status_to_json(status));
}

// The peer's control actions, through this instance's own server.
class RemoteControlTest : public testing::Test {
 protected:
  // TearDown runs before the members are destroyed, so the fixture and the scripted receiver both
  // still exist while jobs are brought to an end.
  void TearDown() override { test::let_jobs_end(fixture_, receiver_.server()); }
  // port_ stays 0 until this has run; the posts and the stored jobs both rely on it.
  void SetUp() override { port_ = fixture_.start_on_free_port(); }

  // Sends no device header, so the server can tell the caller only by its address, here the local
  // host. A transport failure is an error in the Result, while a refusal by the server is a
  // successful Result with another status, so tests check both.
  Result<HttpResponse> post_control(const std::string& id, const std::string& action) {
    HttpRequest request =
        json_post("127.0.0.1", port_, "/transfer-control", {}, remote_transfer_control_to_json({id, action}), 10s);
    return fixture_.run(fixture_.manager()->http_client->send(request));
  }
  // Builds what an outgoing transfer under way leaves behind: the file on disk, a transferring
  // message, the job and its control. No run is started, so flags can be examined without a sender
  // changing them. The id becomes part of a file name and must be valid as one.
  OutgoingJob store_job(const std::string& id) {
    const fs::path path = fixture_.dir() / "user" / (id + ".bin");
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, so all 2000 bytes are on disk
    // before the file id is computed from the path below.
    std::ofstream(path, std::ios::binary) << std::string(2000, 'z');
    OutgoingJob stored{
        "peer",           path.string(), "127.0.0.1", "me", "Me", id, compute_file_id(path, "me").value_or(""),
        receiver_.port(), port_};
    fixture_.put_in_memory(test::make_message(id, "peer", kStatusTransferring));
    // The state is passed as arguments because a coroutine copies its parameters into its frame,
    // whereas captures would stay in the lambda object.
    fixture_.run([](std::shared_ptr<TransferManager> manager, OutgoingJob job) -> asio::awaitable<void> {
      {
        // The inner block releases the job map before the control map is locked, so the two locks
        // are never held together here.
        auto jobs = co_await manager->outgoing_jobs->write();
        (*jobs)[job.message_id] = job;
      }
      auto controls = co_await manager->job_controls->write();
      (*controls)[job.message_id] = std::make_shared<JobControl>();
    }(fixture_.manager(), stored));
    return stored;
  }
  // Returns the shared object itself, or null for an unknown id. Comparing two results tells
  // whether a control was kept or replaced. Callers that dereference it directly must have stored
  // the job first.
  std::shared_ptr<JobControl> control_of(const std::string& id) {
    return fixture_.run(
        [](std::shared_ptr<TransferManager> manager, std::string key) -> asio::awaitable<std::shared_ptr<JobControl>> {
          auto access = co_await manager->job_controls->read();
          auto found = access->find(key);
          co_return found == access->end() ? nullptr : found->second;
        }(fixture_.manager(), id));
  }
  // Works on any of the manager's shared id sets, such as the paused or the canceled transfers.
  bool marked(SharedIdSet set, const std::string& id) {
    return fixture_.run([](SharedIdSet s, std::string key) -> asio::awaitable<bool> {
      auto access = co_await s->read();
      co_return access->count(key) != 0;
    }(set, id));
  }
  // Looks only at messages in memory. An id that exists just in the database gives the empty
  // string, so those are checked through stored_message() instead.
  std::string status_of(const std::string& device, const std::string& id) {
    for (const auto& m : fixture_.memory_messages(device)) {
      if (m.message_id == id) return m.status;
    }
    return "";
  }

  test::TransferFixture fixture_;
  // Plays the peer that stored jobs send to: its port is written into each job.
  ScriptedReceiver receiver_;
  std::uint16_t port_ = 0;
};

// An unknown action is answered with 500 and its error text, and the planted job shows that
// neither its flag nor its message moved.
TEST_F(RemoteControlTest, UnknownActionsFailAndChangeNothing) {
  store_job("m-x");
  for (const char* action : {"Pause", "stop"}) {
    const auto answer = post_control("m-x", action);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 500u);
    EXPECT_EQ(answer->body, "Unsupported transfer control action");
  }
  EXPECT_FALSE(control_of("m-x")->paused.load());
  EXPECT_EQ(status_of("peer", "m-x"), kStatusTransferring);
}

TEST_F(RemoteControlTest, PauseResumeAndCancelOfAnOutgoingJobSetItsFlags) {
  store_job("m-p");
  auto control = control_of("m-p");
  // Set beforehand so that the pause has something to clear; otherwise the check below would hold
  // without it.
  control->resume_pending = true;
  auto answer = post_control("m-p", "pause");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "ok");
  EXPECT_TRUE(control->paused.load());
  EXPECT_FALSE(control->resume_pending.load());
  EXPECT_TRUE(marked(fixture_.manager()->paused_transfers, "m-p"));
  EXPECT_EQ(status_of("peer", "m-p"), kStatusPaused);

  ASSERT_TRUE(post_control("m-p", "resume"));
  EXPECT_FALSE(control->paused.load());
  EXPECT_FALSE(control->resume_pending.load()) << "the peer's resume never asks to tell the peer again";
  EXPECT_FALSE(marked(fixture_.manager()->paused_transfers, "m-p"));
  EXPECT_EQ(status_of("peer", "m-p"), kStatusTransferring);
  EXPECT_EQ(control_of("m-p"), control) << "a resume starts no second job";

  // Each action builds on the one before: the job was paused and resumed, and the cancel now finds
  // it transferring again.
  ASSERT_TRUE(post_control("m-p", "cancel"));
  EXPECT_TRUE(control->canceled.load());
  EXPECT_TRUE(marked(fixture_.manager()->canceled_transfers, "m-p"));
  EXPECT_EQ(status_of("peer", "m-p"), kStatusCanceled);
}

TEST_F(RemoteControlTest, TheRetryOfAnOutgoingJobRunsItAgainWithAFreshControl) {
  store_job("m-r");
  auto old_control = control_of("m-r");
  // Plants a cancel mark so that its removal by the retry can be seen. A mark left behind would
  // still describe the new run as canceled.
  fixture_.run([](std::shared_ptr<TransferManager> manager) -> asio::awaitable<void> {
    auto access = co_await manager->canceled_transfers->write();
    access->insert("m-r");
  }(fixture_.manager()));
  const auto answer = post_control("m-r", "retry");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "ok");
  // The map is read again because a retry installs a new control. old_control keeps the replaced
  // object alive, so its flag can still be examined.
  auto fresh = control_of("m-r");
  ASSERT_NE(fresh, old_control);
  EXPECT_TRUE(old_control->canceled.load()) << "the replaced run is stopped";
  EXPECT_FALSE(marked(fixture_.manager()->canceled_transfers, "m-r"));
  // The new run works in the background, so its first probe and the completed status are waited
  // for before the received bytes are compared with the 2000 that were stored.
  ASSERT_TRUE(receiver_.wait_for_probes(1));
  ASSERT_TRUE(eventually([&] { return status_of("peer", "m-r") == kStatusCompleted; }));
  EXPECT_EQ(receiver_.assembled("m-r"), std::string(2000, 'z'));
}

// A receiver that reports a file of this side failed (a receiver that was restarted tells so)
// refuses the rest of it: the run sending it stops, without waiting for its requests to the old
// receiver, and the transfer stays failed with the receiver's text and its job, for a retry.
TEST_F(RemoteControlTest, AReceiversFailedReportStopsTheRunAndKeepsTheJobForARetry) {
  store_job("m-f");
  // Must come before the run starts, or the receiver could answer the probe and chunks could flow
  // before the report is posted.
  receiver_.hold_probes(true);
  // This control takes the place of the one from store_job, and keeping the pointer lets the test
  // watch the run's flags directly.
  auto control = std::make_shared<JobControl>();
  ASSERT_TRUE(fixture_.run(run_job_again(fixture_.context(), "m-f", control)));
  // Puts the run at a known point: its probe has arrived but is unanswered, so no chunk has been
  // sent.
  ASSERT_TRUE(receiver_.wait_for_probes(1));

  const RemoteTransferStatus report{"m-f", kStatusFailed, std::nullopt, std::nullopt,
                                    "Transfer interrupted because the app was closed."};
  HttpRequest request = json_post("127.0.0.1", port_, "/transfer-status", {{"X-Device-Id", "peer"}},
                                  remote_transfer_status_to_json(report), 10s);
  auto answer = fixture_.run(fixture_.manager()->http_client->send(request));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "ok");
  // Checked without polling: the flag must be set by the time the report is answered.
  EXPECT_TRUE(control->failed_by_peer.load());
  // Answering the probe only now gives a run that ignored the report the chance to go on with
  // chunks. The chunk list is read after the run has finished, so none can follow later.
  receiver_.release_probe("m-f");
  ASSERT_TRUE(eventually([&] { return control->finished.load(); }));
  EXPECT_TRUE(receiver_.chunk_order("m-f").empty()) << "nothing is sent after the report";
  EXPECT_EQ(status_of("peer", "m-f"), kStatusFailed);
  EXPECT_EQ(fixture_.memory_messages("peer").front().error, report.error);
  EXPECT_EQ(control_of("m-f"), control) << "the job and its control stay for a retry";
}

TEST_F(RemoteControlTest, MarksAreKeptOnlyForMessagesThisInstanceHas) {
  // Peers name messages freely: ids that nothing here has, and ids outside the transfer-id rule,
  // are answered as before but leave no mark behind.
  auto post_status = [&](const std::string& id, const std::string& status) {
    RemoteTransferStatus report{id, status, std::nullopt, std::nullopt, std::nullopt};
    HttpRequest request =
        json_post("127.0.0.1", port_, "/transfer-status", {}, remote_transfer_status_to_json(report), 10s);
    return fixture_.run(fixture_.manager()->http_client->send(request));
  };
  // Counts the whole set instead of looking up one id, so a mark stored under an altered form of
  // an id would show as well.
  auto size_of = [&](SharedIdSet set) {
    return fixture_.run([](SharedIdSet s) -> asio::awaitable<std::size_t> {
      auto access = co_await s->read();
      co_return access->size();
    }(set));
  };
  // The first five break the id rule by length, space, punctuation, line break or a non-ASCII
  // letter. The 150 added below are well formed but unknown. That makes 155 ids with four requests
  // each, 620 in all, and not one mark may remain.
  std::vector<std::string> ids = {std::string(5000, 'x'), "has space", "semi;colon", "line\nbreak", "caf\xc3\xa9"};
  for (int i = 0; i < 150; ++i) ids.push_back("stranger-" + std::to_string(i));
  for (const std::string& id : ids) {
    // Cut to 40 characters so that a failure does not print the 5000-character id.
    SCOPED_TRACE(id.substr(0, 40));
    for (const char* action : {"pause", "cancel"}) {
      const auto answer = post_control(id, action);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 200u);
      EXPECT_EQ(answer->body, "ok");
    }
    for (const char* status : {kStatusPaused, kStatusCanceled}) {
      const auto answer = post_status(id, status);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->body, "ok");
    }
  }
  EXPECT_EQ(size_of(fixture_.manager()->paused_transfers), 0u);
  EXPECT_EQ(size_of(fixture_.manager()->canceled_transfers), 0u);

  // Messages held in memory or only in the database are marked as before.
  fixture_.save_peer("sender");
  fixture_.put_in_memory(test::make_message("m-mem", "sender", kStatusTransferring, kDirectionReceive));
  fixture_.store_message(test::make_message("m-stored", "sender", kStatusTransferring, kDirectionReceive));
  ASSERT_TRUE(post_control("m-mem", "pause"));
  ASSERT_TRUE(post_status("m-stored", kStatusCanceled));
  EXPECT_TRUE(marked(fixture_.manager()->paused_transfers, "m-mem"));
  EXPECT_TRUE(marked(fixture_.manager()->canceled_transfers, "m-stored"));
  // Just m-mem: the cancel of m-stored went into the other set.
  EXPECT_EQ(size_of(fixture_.manager()->paused_transfers), 1u);
}

// A third host that knows a message id: its pause, cancel or failure report of someone else's
// transfer is refused and changes nothing, whether it names no device, the real peer's id from
// its own address, or another id from the peer's address. The real peer, at its saved address,
// at the address discovery hears it at, or at the one its job sends to, is obeyed.
TEST_F(RemoteControlTest, ControlAndStatusFromAnyoneButTheMessagesPeerAreRefused) {
  // Three messages cover the ways a peer is known: m-out through its job, m-in in memory with a
  // saved peer, and m-old only in the database.
  store_job("m-out");  // sent here to "peer" at 127.0.0.1 (its job's address)
  ChatMessage incoming = test::make_message("m-in", "sender", kStatusTransferring, kDirectionReceive);
  incoming.file_id = std::string(64, 'e');
  fixture_.put_in_memory(incoming);
  fixture_.save_peer("sender", "127.0.0.5");
  fixture_.store_message(test::make_message("m-old", "sender", kStatusTransferring, kDirectionReceive));
  // The same path rule as the receiver's own gives the partial file's place. Its content is
  // irrelevant; only whether it survives is checked.
  const fs::path part = part_file_path_for(fixture_.download_dir(), incoming.file_id, incoming.message_id);
  std::ofstream(part) << "partial";

  // A raw client is used because the source address must be chosen per request, which the
  // manager's HTTP client is not asked to do here. The machine has to allow binding to several
  // loopback addresses.
  auto post = [&](const std::string& source, const std::string& path, const std::string& body,
                  const std::string& device_header) {
    test::RawTcpClient client;
    // A non-fatal check, since the ASSERT macros return without a value and cannot be used in a
    // lambda that returns one.
    EXPECT_TRUE(client.connect(port_, source)) << source;
    std::string head = "POST " + path + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (!device_header.empty()) head += "X-Device-Id: " + device_header + "\r\n";
    EXPECT_TRUE(client.send(head + "\r\n" + body));
    return client.read_response();
  };
  auto control = [](const std::string& id, const std::string& action) {
    return remote_transfer_control_to_json({id, action});
  };
  auto status = [](const std::string& id, const std::string& word) {
    return remote_transfer_status_to_json({id, word, 10.0f, std::nullopt, std::string("told so")});
  };
  struct Case {
    const char* source;
    const char* path;
    std::string body;
    const char* device_header;
  };
  // Five controls and six reports. They vary one thing at a time: a wrong address with the right
  // device id, the right address with a wrong id, or an unknown address with no id. The right id
  // alone is therefore not enough, and neither is the right address when the header contradicts
  // it.
  const std::vector<Case> strangers = {
      {"127.0.0.9", "/transfer-control", control("m-out", "pause"), ""},
      {"127.0.0.9", "/transfer-control", control("m-out", "cancel"), ""},
      {"127.0.0.9", "/transfer-control", control("m-in", "cancel"), ""},
      {"127.0.0.1", "/transfer-control", control("m-in", "pause"), ""},  // the address of another device
      {"127.0.0.9", "/transfer-control", control("m-old", "cancel"), ""},
      {"127.0.0.9", "/transfer-status", status("m-in", kStatusCanceled), "sender"},
      {"127.0.0.9", "/transfer-status", status("m-in", kStatusFailed), ""},
      {"127.0.0.5", "/transfer-status", status("m-in", kStatusCanceled), "intruder"},
      {"127.0.0.9", "/transfer-status", status("m-out", kStatusPaused), "peer"},
      {"127.0.0.1", "/transfer-status", status("m-out", kStatusFailed), "someone"},
      {"127.0.0.9", "/transfer-status", status("m-old", kStatusFailed), ""},
  };
  // Taken before the requests, so that the comparison afterwards shows no update event was emitted
  // for a refused one.
  const std::size_t events_before = fixture_.events().count("chat-message-updated");
  for (const Case& c : strangers) {
    SCOPED_TRACE(std::string(c.source) + " " + c.path + " " + c.body + " as " + c.device_header);
    auto answer = post(c.source, c.path, c.body, c.device_header);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 403u);
    EXPECT_EQ(answer->body, kNotTheTransferPeer);
  }
  EXPECT_FALSE(control_of("m-out")->paused.load());
  EXPECT_FALSE(control_of("m-out")->canceled.load());
  EXPECT_FALSE(marked(fixture_.manager()->paused_transfers, "m-out"));
  EXPECT_FALSE(marked(fixture_.manager()->canceled_transfers, "m-in"));
  EXPECT_EQ(status_of("peer", "m-out"), kStatusTransferring);
  EXPECT_EQ(status_of("sender", "m-in"), kStatusTransferring);
  EXPECT_EQ(fixture_.stored_message("m-old")->status, kStatusTransferring);
  EXPECT_TRUE(fs::exists(part));
  EXPECT_EQ(fixture_.events().count("chat-message-updated"), events_before);

  // The peers themselves.
  auto accepted = post("127.0.0.5", "/transfer-status", status("m-in", kStatusPaused), "sender");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 200u) << accepted->body;
  EXPECT_EQ(status_of("sender", "m-in"), kStatusPaused);
  // Sent without a device id: the address its job sends to is enough to recognise the peer.
  accepted = post("127.0.0.1", "/transfer-control", control("m-out", "pause"), "");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 200u) << accepted->body;
  EXPECT_TRUE(control_of("m-out")->paused.load());
  // Heard by discovery at a new address: obeyed there too.
  fixture_.manager()->heard_devices->connect([](const std::string& device_id) -> std::optional<std::string> {
    if (device_id == "sender") return "127.0.0.6";
    return std::nullopt;
  });
  // The saved address of the sender is unchanged, so acceptance here rests on the discovery
  // lookup. This comes last because it cancels m-in and removes the partial file that the earlier
  // checks need.
  accepted = post("127.0.0.6", "/transfer-control", control("m-in", "cancel"), "");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 200u) << accepted->body;
  EXPECT_EQ(status_of("sender", "m-in"), kStatusCanceled);
  EXPECT_FALSE(fs::exists(part));
}

TEST_F(RemoteControlTest, CancelAndRetryOfIncomingFiles) {
  // A file being received: its side files are discarded on cancel.
  fixture_.save_peer("sender");
  ChatMessage incoming = test::make_message("m-in", "sender", kStatusTransferring, kDirectionReceive);
  incoming.file_id = std::string(64, 'd');
  fixture_.put_in_memory(incoming);
  const fs::path part = part_file_path_for(fixture_.download_dir(), incoming.file_id, incoming.message_id);
  std::ofstream(part) << "partial";
  ASSERT_TRUE(post_control("m-in", "cancel"));
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(status_of("sender", "m-in"), kStatusCanceled);

  // A failed one known only to the database reopens as pending with no progress.
  ChatMessage stored = test::make_message("m-db", "sender", kStatusFailed, kDirectionReceive);
  // Non-zero progress and an error are stored so that the reset by the retry is visible.
  stored.progress = 40.0f;
  stored.error = "Transfer interrupted because the app was closed.";
  fixture_.store_message(stored);
  ASSERT_TRUE(post_control("m-db", "retry"));
  // Read back from the database, as the message was never put in memory by this test.
  const auto reopened = fixture_.stored_message("m-db");
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->status, kStatusPending);
  EXPECT_EQ(reopened->progress, 0.0f);
  EXPECT_FALSE(reopened->error);

  // A pause of a finished transfer marks it but keeps its status.
  fixture_.put_in_memory(test::make_message("m-done", "sender", kStatusCompleted, kDirectionReceive));
  ASSERT_TRUE(post_control("m-done", "pause"));
  EXPECT_TRUE(marked(fixture_.manager()->paused_transfers, "m-done"));
  EXPECT_EQ(status_of("sender", "m-done"), kStatusCompleted);

  // Nor does a retry reopen a file received and published here: it is not received twice.
  ASSERT_TRUE(post_control("m-done", "retry"));
  EXPECT_EQ(status_of("sender", "m-done"), kStatusCompleted);
}

}  // namespace
}  // namespace skiff
