/*
 * Delivers stored text messages with deliver_text to a scripted HTTP peer and checks the request,
 * the resulting status and the update event. A text goes out only while it is pending and
 * outgoing; success marks it completed, and failure leaves it pending so that a later delivery can
 * try again. Tests script the peer before they deliver, because a reply is chosen when the request
 * arrives. The last test also replaces the HTTP client to shorten and record its time-outs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "db/chat_messages.h"
#include "support/eventually.h"
#include "support/scripted_http_server.h"
#include "support/transfer_fixture.h"
#include "transfer/send/text_delivery.h"

namespace skiff {
namespace {

using namespace std::chrono_literals;
using test::ScriptedHttpServer;
using test::ScriptedReply;

class TextDeliveryTest : public testing::Test {
 protected:
  // The port has to be set before a delivery, which sends it to the peer as X-Device-Port.
  void SetUp() override { fixture_.manager()->server_port = 40123; }

  // For a text message the content itself is kept in file_name and its length in bytes in
  // file_size. The negative timestamp checks that the header carries the sign.
  ChatMessage store_text(const std::string& id, const std::string& text) {
    ChatMessage message = test::make_message(id, "peer", kStatusPending, kDirectionSend, kFileTypeText);
    message.file_name = text;
    message.file_size = text.size();
    message.timestamp = -1'234;
    fixture_.store_message(message);
    return message;
  }
  Status deliver(const std::string& id) {
    return fixture_.run(deliver_text(fixture_.manager(), id, "127.0.0.1", peer_.port(), "me", "My PC"));
  }

  test::TransferFixture fixture_;
  ScriptedHttpServer peer_;
};

TEST_F(TextDeliveryTest, APendingTextIsSentAndMarkedCompleted) {
  store_text("t-1", "hello \xE4\xBD\xA0\xE5\xA5\xBD");
  ASSERT_TRUE(deliver("t-1"));
  const auto seen = peer_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/text");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Host", "127.0.0.1:" + std::to_string(peer_.port())},
      {"X-Device-Id", "me"},
      {"X-Device-Name", "My PC"},
      {"X-Device-Type", "desktop"},
      {"X-Device-Port", "40123"},
      {"X-Message-Id", "t-1"},
      {"X-Message-Timestamp", "-1234"},
      {"Content-Type", "text/plain; charset=utf-8"},
      {"Content-Length", "12"}};
  // The whole list is compared, so names, order and the absence of further headers are fixed.
  // Content-Length counts bytes: six for "hello " and six for the escaped ones make 12.
  EXPECT_EQ(seen[0].headers, expected);
  EXPECT_EQ(seen[0].body, "hello \xE4\xBD\xA0\xE5\xA5\xBD");
  const auto stored = fixture_.stored_message("t-1");
  EXPECT_EQ(stored->status, kStatusCompleted);
  EXPECT_EQ(stored->progress, 100.0f);
  ASSERT_EQ(fixture_.memory_messages("peer").size(), 1u);
  EXPECT_EQ(fixture_.memory_messages("peer")[0].status, kStatusCompleted);
  EXPECT_EQ(fixture_.events().count("chat-message-updated"), 1u);
}

TEST_F(TextDeliveryTest, OnlyPendingOutgoingTextsAreSent) {
  // The first three messages each differ from a sendable text in one respect: status, direction or
  // type. The fourth id, t-none, is never stored. All four count as success with nothing to do.
  fixture_.store_message(test::make_message("t-done", "peer", kStatusCompleted, kDirectionSend, kFileTypeText));
  fixture_.store_message(test::make_message("t-in", "peer", kStatusPending, kDirectionReceive, kFileTypeText));
  fixture_.store_message(test::make_message("t-file", "peer", kStatusPending, kDirectionSend, "document"));
  for (const char* id : {"t-done", "t-in", "t-file", "t-none"}) EXPECT_TRUE(deliver(id)) << id;
  // Not even a connection is opened, so the message is checked before the peer is contacted.
  EXPECT_EQ(peer_.connections_accepted(), 0);
}

TEST_F(TextDeliveryTest, TwoDeliveriesOfOneTextSendOnce) {
  store_text("t-2", "once");
  // The delay keeps the first request open long enough for the second delivery to overlap it.
  peer_.set_script([](const test::ScriptedRequest&) { return ScriptedReply{.delay = 200ms}; });
  auto first = boost::asio::co_spawn(fixture_.runtime().executor(),
                                     deliver_text(fixture_.manager(), "t-2", "127.0.0.1", peer_.port(), "me", "My PC"),
                                     boost::asio::use_future);
  // From here on the first delivery is known to hold the id; without this wait the second could
  // get there first.
  ASSERT_TRUE(peer_.wait_for_requests(1));
  EXPECT_TRUE(deliver("t-2"));
  ASSERT_TRUE(first.get());
  EXPECT_EQ(peer_.request_count(), 1u);
  // Once it has ended the id is free again, and a completed text is not sent twice.
  EXPECT_TRUE(deliver("t-2"));
  EXPECT_EQ(peer_.request_count(), 1u);
}

TEST_F(TextDeliveryTest, RefusalsAndLostPeersLeaveTheTextPending) {
  store_text("t-3", "try later");
  // The space and the newline around the body are there to show that the error text is trimmed.
  peer_.queue_replies(
      {ScriptedReply{.status = 500, .body = " Message id conflicts with an existing record\n", .close = true}});
  const Status refused = deliver("t-3");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text,
            "Text delivery failed: 500 Internal Server Error: Message id conflicts with an existing record");
  EXPECT_EQ(fixture_.stored_message("t-3")->status, kStatusPending);

  peer_.queue_replies({ScriptedReply{.action = ScriptedReply::Action::kDrop}});
  EXPECT_FALSE(deliver("t-3"));
  EXPECT_EQ(fixture_.stored_message("t-3")->status, kStatusPending);
  // The status did not change in either failure, so nothing is announced to listeners.
  EXPECT_EQ(fixture_.events().count("chat-message-updated"), 0u);
}

TEST_F(TextDeliveryTest, ATextDeletedDuringItsRequestIsNotWrittenBack) {
  store_text("t-4", "gone soon");
  Database& db = fixture_.database();
  // The script runs while the request is open, which places the deletion between reading the
  // message and recording its completion.
  peer_.set_script([&db](const test::ScriptedRequest&) {
    EXPECT_TRUE(delete_chat_message(db, "t-4"));
    return ScriptedReply{};
  });
  // The delivery still succeeds, since the peer accepted the text, but it must bring back neither
  // the row nor the message in memory and emit no update.
  ASSERT_TRUE(deliver("t-4"));
  EXPECT_EQ(peer_.request_count(), 1u);
  EXPECT_FALSE(fixture_.stored_message("t-4"));
  EXPECT_TRUE(fixture_.memory_messages("peer").empty());
  EXPECT_EQ(fixture_.events().count("chat-message-updated"), 0u);
}

// The peer takes the text and then never ends its answer, or ends it without one: each delivery
// ends within its time-out (12 s, waited here as 300 ms) and gives its id back, so the next one
// (to a peer that answers, with the whole time-out) sends the text again; a peer that answered
// 200 before it died had the text.
TEST_F(TextDeliveryTest, EveryDeliveryEndsWithinItsTimeOutWhateverThePeerDoesAndTheNextOneSendsAgain) {
  std::vector<std::chrono::milliseconds> asked;
  std::mutex asked_mutex;
  bool shortened = true;
  HttpClientOptions quick;
  quick.pool_check_every = 10ms;
  // Records the time-out the client asks for and returns the one it really waits. It captures
  // locals of this test by reference, so requests on this client have to end before the test does.
  quick.deadline_wait = [&](std::chrono::milliseconds timeout) {
    std::lock_guard lock(asked_mutex);
    asked.push_back(timeout);
    return shortened ? std::chrono::milliseconds(300) : timeout;
  };
  auto shorten = [&](bool value) {
    std::lock_guard lock(asked_mutex);
    shortened = value;
  };
  // Installed before the first delivery, so that every time-out passes through the hook.
  fixture_.manager()->http_client = std::make_shared<HttpClient>(fixture_.runtime().executor(), quick);
  // status_after is the status once the first delivery has ended, before the second one is made.
  struct Case {
    const char* peer;
    ScriptedReply reply;
    const char* status_after;
  };
  using Action = ScriptedReply::Action;
  // The trickling peer keeps sending, so it shows that the time-out covers the whole exchange and
  // does not start again with each byte. The half refusal sends 4 of 40 announced bytes. In the
  // last case one of two body bytes arrives after a success status, and the status alone decides.
  const Case cases[] = {
      {"answers nothing", ScriptedReply{.action = Action::kStall}, kStatusPending},
      {"answers a byte at a time", ScriptedReply{.action = Action::kTrickle, .pace = 500us}, kStatusPending},
      {"holds half of a refusal",
       ScriptedReply{.action = Action::kStallBody, .status = 500, .body = "Fail", .body_length = 40}, kStatusPending},
      {"closes its sending side", ScriptedReply{.action = Action::kShutSend}, kStatusPending},
      {"dies in the middle of its acceptance", ScriptedReply{.action = Action::kCutBody, .body = "o", .body_length = 2},
       kStatusCompleted},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    // A new id for each case, so that no message or reservation left by one can affect the next.
    const std::string id = "t-peer-" + std::to_string(++n);
    store_text(id, c.peer);
    // A fresh connection: one taken from the pool and closed under the request is tried again.
    peer_.drop_connections();
    // Dropping connections on the peer's side is not enough: the client has to have noticed and
    // emptied its pool, or the delivery could pick up a dead connection.
    ASSERT_TRUE(test::eventually(
        [&] { return fixture_.manager()->http_client->idle_connections("127.0.0.1", peer_.port()) == 0; }));
    // Only one reply is queued, so the second delivery of the case gets the peer's normal answer.
    peer_.queue_replies({c.reply});
    // Only a delivery that waits for its peer waits for the time-out.
    shorten(c.status_after == std::string(kStatusPending));
    auto first = boost::asio::co_spawn(fixture_.runtime().executor(),
                                       deliver_text(fixture_.manager(), id, "127.0.0.1", peer_.port(), "me", "My PC"),
                                       boost::asio::use_future);
    // Five seconds lie well above the shortened 300 ms and well below the real 12 s, so a delivery
    // that ignores the hook or never gives up fails here.
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready) << "the delivery still waits for its peer";
    EXPECT_EQ(first.get().has_value(), c.status_after == std::string(kStatusCompleted));
    EXPECT_EQ(fixture_.stored_message(id)->status, c.status_after);
    shorten(false);
    // For the four pending cases this sends the text again, which needs the id to be free. In the
    // last case the text is already completed, and the call succeeds without a request.
    ASSERT_TRUE(deliver(id));
    EXPECT_EQ(fixture_.stored_message(id)->status, kStatusCompleted);
  }
  std::lock_guard lock(asked_mutex);
  ASSERT_FALSE(asked.empty());
  // The hook records the value before shortening it, so these are the client's real time-outs,
  // from first and second deliveries alike.
  for (auto timeout : asked) EXPECT_EQ(timeout, 12'000ms);
}

}  // namespace
}  // namespace skiff
