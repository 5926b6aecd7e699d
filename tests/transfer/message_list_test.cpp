#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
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

// What a reader that took a mark is told of the places touched since: every way to change a
// message counts, and what may change any of them leaves no record to go by.
TEST(MessageList, TellsThePlacesTouchedSinceAMarkOrThatItCannot) {
  auto fresh = [] {
    MessageList list;
    for (const char* id : {"a", "b", "c"}) list.push_back(make_message(id, "d", "pending"));
    return list;
  };
  struct Case {
    const char* name;
    std::function<void(MessageList&)> change;
    std::optional<std::vector<std::size_t>> touched;
  };
  const std::vector<Case> cases{
      {"nothing", [](MessageList&) {}, std::vector<std::size_t>{}},
      {"a read through a const list", [](MessageList& l) { (void)std::as_const(l).find("b"); }, std::vector<std::size_t>{}},
      {"a found message", [](MessageList& l) { l.find("b")->status = "failed"; }, std::vector<std::size_t>{1}},
      {"a found message that is accepted",
       [](MessageList& l) { l.find("c", [](const ChatMessage&) { return true; })->progress = 5; },
       std::vector<std::size_t>{2}},
      {"an indexed message", [](MessageList& l) { l[0].status = "failed"; }, std::vector<std::size_t>{0}},
      {"an upsert of one held and one new",
       [](MessageList& l) {
         l.upsert(make_message("a", "d", "completed"));
         l.upsert(make_message("n", "d", "pending"));
       },
       std::vector<std::size_t>{0, 3}},
      {"iterating without const", [](MessageList& l) { for (ChatMessage& m : l) m.speed.reset(); }, std::nullopt},
      {"a message taken", [](MessageList& l) { (void)l.take("a"); }, std::nullopt},
      {"messages erased", [](MessageList& l) { l.erase_if([](const ChatMessage& m) { return m.message_id == "c"; }); },
       std::nullopt},
      {"cleared", [](MessageList& l) { l.clear(); }, std::nullopt},
      {"released", [](MessageList& l) { (void)l.release(); }, std::nullopt},
      {"replaced by another list", [](MessageList& l) { l = MessageList(std::vector<ChatMessage>{}); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageList list = fresh();
    const MessageList::Mark mark = list.mark();
    c.change(list);
    auto touched = list.touched_since(mark);
    ASSERT_EQ(touched.has_value(), c.touched.has_value());
    if (touched) {
      EXPECT_EQ(std::vector<std::size_t>(touched->begin(), touched->end()), *c.touched);
    }
    // From a mark taken now, nothing yet.
    auto now = list.touched_since(list.mark());
    ASSERT_TRUE(now);
    EXPECT_TRUE(now->empty());
  }
  // A copy, or the list a copy was made from, tells nothing by a mark of the other.
  MessageList list = fresh();
  const MessageList::Mark mark = list.mark();
  MessageList copy = list;
  EXPECT_FALSE(copy.touched_since(mark));
  EXPECT_TRUE(list.touched_since(mark));
  // A moved list goes on with its record; what it was moved from starts over.
  list.find("a")->status = "failed";
  MessageList moved = std::move(list);
  auto touched = moved.touched_since(mark);
  ASSERT_TRUE(touched);
  EXPECT_EQ(std::vector<std::size_t>(touched->begin(), touched->end()), std::vector<std::size_t>{0});
  EXPECT_FALSE(list.touched_since(mark));  // NOLINT(bugprone-use-after-move): moved-from lists are empty and usable
}

}  // namespace
}  // namespace skiff
