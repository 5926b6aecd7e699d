/*
 * Checks the paged history query, which returns one slice of the messages, newest first, together
 * with totals over all rows that match. The fixture fills the table, page() runs the query and
 * names() reduces a page to its file names for comparison. The tests cover the totals, the limits
 * on offset and page size, and the way a search text is trimmed and matched.
 */
#include <gtest/gtest.h>

#include "db/chat_messages.h"
#include "db/history_page.h"
#include "support/db_test_util.h"

namespace skiff::test {
namespace {

class HistoryPageTest : public DbTest {
 protected:
  void add(const std::string& id, const std::string& name, std::int64_t ts, std::uint64_t size = 10,
           const char* direction = kDirectionSend) {
    // The device follows from the timestamp, so rows are spread over up to three devices; a page
    // is not tied to one of them.
    ChatMessage m = make_message(id, numbered("d", ts % 3), ts, name);
    m.file_size = size;
    m.direction = direction;
    ASSERT_TRUE(upsert_chat_message(*db_, m));
  }
  void add_many(int count) {
    // Writes all rows in one transaction of its own connection. Row i has timestamp i, which lets
    // a test predict what stands at any offset.
    RawDb raw(path_);
    raw.exec("BEGIN");
    for (int i = 0; i < count; ++i) {
      raw.exec("INSERT INTO chat_messages VALUES ('m" + std::to_string(i) + "', 'd1', 'f', 'n" + std::to_string(i) +
               ".txt', 10, 'document', 'send', 'completed', " + std::to_string(i) + ", 0, 0, '', '')");
    }
    raw.exec("COMMIT");
  }
  HistoryPage page(std::uint64_t offset, std::uint64_t limit, std::optional<std::string_view> query = std::nullopt) {
    auto result = query_history_page(*db_, offset, limit, query);
    // The method returns a value, so an ASSERT cannot be used. A failed query is recorded with its
    // text, and the test goes on with an empty page.
    EXPECT_TRUE(result) << result.error().text;
    return result.value_or(HistoryPage{});
  }
  static std::vector<std::string> names(const HistoryPage& p) {
    std::vector<std::string> out;
    for (const auto& m : p.messages) out.push_back(m.file_name);
    return out;
  }
};

TEST_F(HistoryPageTest, EmptyTable) {
  HistoryPage p = page(0, 50);
  EXPECT_TRUE(p.messages.empty());
  EXPECT_EQ(p.total_count + p.sent_count + p.received_count + p.total_size, 0U);
  EXPECT_FALSE(p.has_more);
}

TEST_F(HistoryPageTest, TotalsCoverAllMatchingRows) {
  add("a", "a.txt", 1, 100, kDirectionSend);
  add("b", "b.txt", 2, 20, kDirectionReceive);
  // An unknown direction counts in the total but neither as sent nor as received, so 1 + 2 stays
  // below 4.
  add("c", "c.txt", 3, 3, "sideways");
  add("t", "hello", 4, 0, kDirectionReceive);
  HistoryPage p = page(0, 2);
  EXPECT_EQ(names(p), (std::vector<std::string>{"hello", "c.txt"}));
  EXPECT_EQ(p.total_count, 4U);
  EXPECT_EQ(p.sent_count, 1U);
  EXPECT_EQ(p.received_count, 2U);
  // 100 + 20 + 3 + 0 = 123 includes the two rows that are not on this page.
  EXPECT_EQ(p.total_size, 123U);
  EXPECT_TRUE(p.has_more);
}

TEST_F(HistoryPageTest, OffsetAndLimitRules) {
  add_many(250);
  // A limit of 0 is raised to 1 and one of 1000 is cut to 200. Offset 240 leaves 10 of the 250
  // rows, and an offset at or beyond the end gives an empty page that still has its totals. The
  // largest offset must not wrap round to a small number when the limit is added.
  const struct {
    std::uint64_t offset, limit;
    std::size_t count;
    bool has_more;
  } cases[] = {
      {0, 0, 1, true},     {0, 1000, 200, true}, {240, 50, 10, false},
      {250, 10, 0, false}, {1000, 10, 0, false}, {std::numeric_limits<std::uint64_t>::max(), 10, 0, false},
  };
  for (const auto& c : cases) {
    HistoryPage p = page(c.offset, c.limit);
    SCOPED_TRACE(std::to_string(c.offset) + "/" + std::to_string(c.limit));
    EXPECT_EQ(p.messages.size(), c.count);
    EXPECT_EQ(p.has_more, c.has_more);
    EXPECT_EQ(p.total_count, 250U);
  }
  // The newest timestamp is 249, so skipping three rows (249, 248, 247) arrives at 246.
  EXPECT_EQ(page(3, 2).messages.front().timestamp, 246);
}

TEST_F(HistoryPageTest, PagingOverMatchingRows) {
  for (int i = 0; i < 25; ++i) add(numbered("r", i), numbered("report-", i), i);
  add("other", "holiday.jpg", 100);
  // 25 rows match, so offset 20 leaves 5. The newer holiday.jpg must take up neither a place nor a
  // count.
  HistoryPage last = page(20, 10, "report");
  EXPECT_EQ(last.messages.size(), 5U);
  EXPECT_FALSE(last.has_more);
  EXPECT_EQ(last.total_count, 25U);
  HistoryPage middle = page(10, 10, "report");
  EXPECT_EQ(middle.messages.size(), 10U);
  EXPECT_TRUE(middle.has_more);
  // The matches start at report-24, so ten further on comes report-14.
  EXPECT_EQ(middle.messages.front().file_name, "report-14");
}

TEST_F(HistoryPageTest, QueryIsTrimmedAndMatchedLiterally) {
  add("1", "report 50%.pdf", 1);
  add("2", "500.pdf", 2);
  add("3", "a_b.txt", 3);
  add("4", "axb.txt", 4);
  add("5", "back\\slash", 5);
  add("6", "backslash", 6);
  add("7", "Ébauche.doc", 7);
  add("8", "word", 8);
  add("9", "a word b", 9);
  // Wildcards stand for themselves: "50%" does not find 500.pdf, and "a_b" does not find axb.txt.
  // Case is ignored for ASCII letters alone, so "ÉBAUCHE" matches but "éBAUCHE" does not. Outer
  // whitespace is removed, including the wide space U+3000, while inner spaces count: " a word "
  // is searched as "a word".
  const struct {
    std::optional<std::string_view> query;
    std::vector<std::string> found;
  } cases[] = {
      {"50%", {"report 50%.pdf"}},
      {"a_b", {"a_b.txt"}},
      {"k\\s", {"back\\slash"}},
      {"REPORT", {"report 50%.pdf"}},
      {"éBAUCHE", {}},
      {"ÉBAUCHE", {"Ébauche.doc"}},
      {"\u3000 word \t", {"a word b", "word"}},
      {" a word ", {"a word b"}},
  };
  for (const auto& c : cases) {
    HistoryPage p = page(0, 50, c.query);
    EXPECT_EQ(names(p), c.found) << *c.query;
    EXPECT_EQ(p.total_count, c.found.size()) << *c.query;
  }
  // No query, an empty one and one of nothing but whitespace all mean no filter, so the nine rows
  // are all counted.
  for (std::optional<std::string_view> none : {std::optional<std::string_view>(), std::optional<std::string_view>(""),
                                               std::optional<std::string_view>("  \n ")}) {
    EXPECT_EQ(page(0, 50, none).total_count, 9U);
  }
}

}  // namespace
}  // namespace skiff::test
