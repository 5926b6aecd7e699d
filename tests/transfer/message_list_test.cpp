#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/transfer_fixture.h"
#include "transfer/message_list.h"

namespace skiff {
namespace {

using test::make_message;

std::vector<std::string> ids_of(const MessageList& list) {
  std::vector<std::string> ids;
  for (const ChatMessage& message : list) ids.push_back(message.message_id);
  return ids;
}

// After every change, each id is found at its first message and a missing one is not found.
void expect_index_matches(const MessageList& list, const std::vector<std::string>& missing = {"never"}) {
  for (std::size_t at = 0; at < list.size(); ++at) {
    const ChatMessage* found = list.find(list[at].message_id);
    ASSERT_NE(found, nullptr) << list[at].message_id;
    std::size_t first = 0;
    while (list[first].message_id != list[at].message_id) ++first;
    EXPECT_EQ(found, &list[first]) << list[at].message_id;
  }
  for (const std::string& id : missing) EXPECT_EQ(list.find(id), nullptr) << id;
}

TEST(MessageList, EveryChangeKeepsTheIndexOnTheFirstMessageOfEachId) {
  MessageList list(std::vector<ChatMessage>{make_message("a", "d", "pending"), make_message("b", "d", "pending"),
                                            make_message("a", "d", "failed")});
  expect_index_matches(list);
  EXPECT_EQ(list.find("a")->status, "pending");  // a list read from elsewhere may hold an id twice

  list.upsert(make_message("b", "d", "completed"));
  list.upsert(make_message("c", "d", "pending"));
  EXPECT_EQ(ids_of(list), (std::vector<std::string>{"a", "b", "a", "c"}));
  EXPECT_EQ(list.find("b")->status, "completed");
  expect_index_matches(list);

  // Taking the first of a doubled id leaves the second one found, at its new place.
  auto taken = list.take("a");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->status, "pending");
  EXPECT_EQ(ids_of(list), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(list.find("a")->status, "failed");
  expect_index_matches(list);
  EXPECT_FALSE(list.take("never"));

  EXPECT_EQ(list.erase_if([](const ChatMessage& m) { return m.message_id == "b"; }), 1u);
  EXPECT_EQ(ids_of(list), (std::vector<std::string>{"a", "c"}));
  expect_index_matches(list, {"b", "never"});

  std::vector<ChatMessage> released = list.release();
  EXPECT_EQ(released.size(), 2u);
  EXPECT_TRUE(list.empty());
  expect_index_matches(list, {"a", "c"});
  list.push_back(make_message("c", "d", "pending"));
  expect_index_matches(list, {"a"});
}

TEST(MessageList, AFilteredFindPassesOverAFirstMessageItDoesNotAccept) {
  MessageList list;
  list.push_back(make_message("x", "d", "completed", "send"));
  list.push_back(make_message("y", "d", "pending", "receive"));
  list.push_back(make_message("x", "d", "pending", "receive"));
  auto incoming = [](const ChatMessage& m) { return m.direction == "receive"; };
  const ChatMessage* found = list.find("x", incoming);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found, &list[2]);
  EXPECT_EQ(list.find("y", incoming), &list[1]);
  EXPECT_EQ(list.find("never", incoming), nullptr);
  auto none = [](const ChatMessage&) { return false; };
  EXPECT_EQ(list.find("x", none), nullptr);
}

}  // namespace
}  // namespace skiff
