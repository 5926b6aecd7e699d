#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "db/chat_messages.h"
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
  void SetUp() override { fixture_.manager()->server_port = 40123; }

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
  fixture_.store_message(test::make_message("t-done", "peer", kStatusCompleted, kDirectionSend, kFileTypeText));
  fixture_.store_message(test::make_message("t-in", "peer", kStatusPending, kDirectionReceive, kFileTypeText));
  fixture_.store_message(test::make_message("t-file", "peer", kStatusPending, kDirectionSend, "document"));
  for (const char* id : {"t-done", "t-in", "t-file", "t-none"}) EXPECT_TRUE(deliver(id)) << id;
  EXPECT_EQ(peer_.connections_accepted(), 0);
}

TEST_F(TextDeliveryTest, TwoDeliveriesOfOneTextSendOnce) {
  store_text("t-2", "once");
  peer_.set_script([](const test::ScriptedRequest&) { return ScriptedReply{.delay = 200ms}; });
  auto first = boost::asio::co_spawn(fixture_.runtime().executor(),
                                     deliver_text(fixture_.manager(), "t-2", "127.0.0.1", peer_.port(), "me", "My PC"),
                                     boost::asio::use_future);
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
  EXPECT_EQ(fixture_.events().count("chat-message-updated"), 0u);
}

TEST_F(TextDeliveryTest, ATextDeletedDuringItsRequestIsNotWrittenBack) {
  store_text("t-4", "gone soon");
  Database& db = fixture_.database();
  peer_.set_script([&db](const test::ScriptedRequest&) {
    EXPECT_TRUE(delete_chat_message(db, "t-4"));
    return ScriptedReply{};
  });
  ASSERT_TRUE(deliver("t-4"));
  EXPECT_EQ(peer_.request_count(), 1u);
  EXPECT_FALSE(fixture_.stored_message("t-4"));
  EXPECT_TRUE(fixture_.memory_messages("peer").empty());
  EXPECT_EQ(fixture_.events().count("chat-message-updated"), 0u);
}

}  // namespace
}  // namespace skiff
