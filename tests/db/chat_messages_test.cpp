/*
 * Exercises the message table through two connections to one database file: the functions under
 * test work on db_, while raw_ prepares rows and looks at what was really stored. Most tests write
 * a few messages, read them back and compare contents, order or counts. The later ones hide the
 * table, hold a writer's lock, loosen the schema or run several threads, to show that trouble is
 * reported as an error and not as an empty answer. Results are nested: the outer value tells
 * whether the read worked, the inner optional whether the message exists.
 */
#include <gtest/gtest.h>

#include <thread>

#include "db/chat_messages.h"
#include "db/history_page.h"
#include "support/db_test_util.h"

namespace skiff::test {
namespace {

// raw_ is built from the base class's path_, so it opens the file after the base part of the
// fixture has been constructed.
class ChatMessagesTest : public DbTest {
 protected:
  // Many rows in one transaction of the second connection, so that set-up stays fast.
  void fill(int count, const std::function<ChatMessage(int)>& make) {
    raw_.exec("BEGIN");
    for (int i = 0; i < count; ++i) {
      ChatMessage m = make(i);
      // The INSERT names no columns, so values go by table order: nine bound ones, then progress
      // 0.0, speed 0 and empty texts for error and file_path.
      auto insert =
          raw_.connection().prepare("INSERT INTO chat_messages VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0.0, 0, '', '')");
      ASSERT_TRUE(insert);
      // The index runs on through both loops and the single binds: 1 to 4 are texts, 5 is
      // file_size, 6 to 8 are texts and 9 is the timestamp. Reordering any of them would put
      // values into the wrong columns.
      int n = 1;
      for (const std::string* text : {&m.message_id, &m.device_id, &m.file_id, &m.file_name}) {
        ASSERT_TRUE(insert->bind_text(n++, *text));
      }
      ASSERT_TRUE(insert->bind_int64(n++, static_cast<std::int64_t>(m.file_size)));
      for (const std::string* text : {&m.file_type, &m.direction, &m.status}) {
        ASSERT_TRUE(insert->bind_text(n++, *text));
      }
      ASSERT_TRUE(insert->bind_int64(n++, m.timestamp));
      ASSERT_TRUE(insert->run());
    }
    raw_.exec("COMMIT");
  }
  static std::vector<std::string> ids(const std::vector<ChatMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.message_id);
    return out;
  }
  RawDb raw_{path_};
};

// Absent fields do not come back as they went in: progress and speed return as zeros, while an
// empty error returns as no error.
TEST_F(ChatMessagesTest, AbsentFieldsAreStoredAsZerosAndEmptyTexts) {
  ChatMessage m = make_message("m1", "d1", 5);
  m.thumbnail = "data:image/png;base64,AAAA";
  m.error = "";
  ASSERT_TRUE(upsert_chat_message(*db_, m));
  // quote() prints '' for an empty text and NULL for a null, which plain output would not tell
  // apart. A null progress or speed would turn the whole concatenation into NULL, so this one
  // comparison covers all four columns.
  EXPECT_EQ(raw_.text("SELECT progress || '|' || speed || '|' || quote(error) || '|' || quote(file_path)"
                      " FROM chat_messages"),
            "0.0|0|''|''");
  auto read = get_chat_message(*db_, "m1");
  ASSERT_TRUE(read && *read);
  ChatMessage expected = m;
  // The thumbnail is given to the upsert but is not kept, so the message read back has none.
  expected.thumbnail.reset();
  expected.error.reset();
  expected.progress = 0.0F;
  expected.speed = 0;
  EXPECT_EQ(**read, expected);
}

TEST_F(ChatMessagesTest, FullMessageRoundTripsAndUpsertReplaces) {
  // The quotes and the SQL inside the name must come back as plain text, and the table must still
  // be there for the checks below.
  ChatMessage m = make_message("m1", "d1", 1700000000123, "it's \"quoted\"; DROP TABLE chat_messages;");
  m.file_size = 1ULL << 40;
  // 42.5 and 99.0 have exact binary forms, so they survive the trip from float to REAL and back
  // and can be compared with plain equality.
  m.progress = 42.5F;
  m.speed = 123456;
  m.error = "Network down";
  m.file_path = "/home/u/Downloads/a.bin";
  ASSERT_TRUE(upsert_chat_message(*db_, m));
  EXPECT_EQ(get_chat_message(*db_, "m1").value(), m);

  m.status = kStatusFailed;
  m.progress = 99.0F;
  ASSERT_TRUE(upsert_chat_message(*db_, m));
  EXPECT_EQ(raw_.integer("SELECT count(*) FROM chat_messages"), 1);
  EXPECT_EQ(get_chat_message(*db_, "m1").value(), m);
  // An unknown id is a successful read holding nullopt, not an error.
  EXPECT_EQ(get_chat_message(*db_, "nope").value(), std::nullopt);
}

TEST_F(ChatMessagesTest, HugeSizesKeepTheirBitsInPlainReadersOnly) {
  ChatMessage m = make_message("big", "d1", 1);
  // SQLite integers are signed 64-bit, so 2^63 + 5 is stored as -9223372036854775803 and ~0 as -1.
  // The plain readers turn the same bits back into the unsigned values.
  m.file_size = (1ULL << 63) + 5;
  m.speed = ~0ULL;
  ASSERT_TRUE(upsert_chat_message(*db_, m));
  EXPECT_LT(raw_.integer("SELECT file_size FROM chat_messages"), 0);
  auto plain = get_messages_for_device(*db_, "d1");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->front().file_size, m.file_size);
  EXPECT_EQ(plain->front().speed, m.speed);
  auto page = query_history_page(*db_, 0, 10, std::nullopt);
  ASSERT_TRUE(page);
  // The history page reads negative sizes and speeds as 0 instead, and its total does not count
  // them either.
  EXPECT_EQ(page->messages.front().file_size, 0U);
  EXPECT_EQ(page->messages.front().speed, 0U);
  EXPECT_EQ(page->total_size, 0U);
}

TEST_F(ChatMessagesTest, TextIsCutAtNul) {
  // The length 11 is given because a string built from the literal alone would already end at the
  // NUL, and the test would prove nothing about storage.
  ChatMessage m = make_message("m1", "d1", 1, std::string("hello\0world", 11));
  ASSERT_TRUE(upsert_chat_message(*db_, m));
  EXPECT_EQ(get_chat_message(*db_, "m1").value()->file_name, "hello");
}

TEST_F(ChatMessagesTest, DeviceListIsNewestFirstAndOwnDeviceOnly) {
  ASSERT_TRUE(upsert_chat_message(*db_, make_message("a", "d1", 10)));
  ASSERT_TRUE(upsert_chat_message(*db_, make_message("b", "d1", 30)));
  ASSERT_TRUE(upsert_chat_message(*db_, make_message("c", "d2", 20)));
  ASSERT_TRUE(upsert_chat_message(*db_, make_message("d", "d1", 20)));
  // Times 30, 20 and 10 give b, d, a; c belongs to d2 and is left out. A device without messages
  // yields an empty list, not a failure.
  EXPECT_EQ(ids(get_messages_for_device(*db_, "d1").value()), (std::vector<std::string>{"b", "d", "a"}));
  EXPECT_TRUE(get_messages_for_device(*db_, "d9").value().empty());
}

TEST_F(ChatMessagesTest, SearchKeepsLikeWildcardsAndCaps) {
  ASSERT_TRUE(upsert_chat_message(*db_, make_message("abc", "d1", 1, "abc.txt")));
  ASSERT_TRUE(upsert_chat_message(*db_, make_message("xyz", "d1", 2, "xyz.pdf")));
  // Here _ and % act as LIKE wildcards: "a_c" finds abc because _ matches the b. Case is ignored
  // for ASCII letters, an empty text finds everything, and xyz comes first because it is newer.
  // The paged history query treats the same characters literally.
  const struct {
    const char* text;
    std::vector<std::string> found;
  } cases[] = {
      {"a_c", {"abc"}}, {"%", {"xyz", "abc"}}, {"ABC", {"abc"}}, {"", {"xyz", "abc"}}, {"q", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(search_messages(*db_, c.text).value()), c.found) << c.text;
}

TEST_F(ChatMessagesTest, ListsAreBoundedToTheNewest) {
  // Timestamps run from 0 to 599. The search stops at 100 rows, so its oldest is 500; the recent
  // list stops at 500 rows, so its oldest is 100. Both limits must cut off the old end.
  fill(600, [](int i) { return make_message(numbered("m", i), numbered("d", i % 3), i, "doc.pdf"); });
  auto found = search_messages(*db_, "doc");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 100U);
  EXPECT_EQ(found->front().timestamp, 599);
  EXPECT_EQ(found->back().timestamp, 500);
  auto recent = get_recent_messages(*db_);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 500U);
  EXPECT_EQ(recent->front().timestamp, 599);
  EXPECT_EQ(recent->back().timestamp, 100);
}

TEST_F(ChatMessagesTest, PendingOutgoingTextsOnly) {
  // "received" and "done" each differ from a matching text in one field, direction or status, so
  // dropping either condition from the query would let one of them through.
  auto text = [](std::string id, std::int64_t ts, const char* direction, const char* status) {
    ChatMessage m = make_message(std::move(id), "d1", ts, "hi");
    m.file_type = kFileTypeText;
    m.direction = direction;
    m.status = status;
    return m;
  };
  ChatMessage pending_file = make_message("file", "d1", 1);
  pending_file.status = kStatusPending;
  for (const ChatMessage& m :
       {text("late", 30, kDirectionSend, kStatusPending), text("early", 10, kDirectionSend, kStatusPending),
        text("received", 5, kDirectionReceive, kStatusPending), text("done", 5, kDirectionSend, kStatusCompleted),
        pending_file}) {
    ASSERT_TRUE(upsert_chat_message(*db_, m));
  }
  // The order is oldest first, 10 before 30, the reverse of the other lists, so waiting texts go
  // out in the order they were written.
  EXPECT_EQ(ids(get_pending_outgoing_texts(*db_).value()), (std::vector<std::string>{"early", "late"}));
}

// The queued-text pass asks every second: the texts that wait are found through an index of
// their own, in time order, never by reading every stored message.
TEST_F(ChatMessagesTest, PendingOutgoingTextsAreFoundWithoutReadingTheHistory) {
  fill(2000, [](int i) { return make_message("h" + std::to_string(i), "d1", i, "hi"); });
  ASSERT_TRUE(get_pending_outgoing_texts(*db_));
  std::string plan;
  // The plan is asked for a statement written out here, not for the one inside
  // get_pending_outgoing_texts, so the two have to be kept alike. SQLite uses a partial index when
  // the WHERE clause implies the index's own condition, which is why the three values appear as
  // literals.
  auto explain = raw_.connection().prepare(
      "EXPLAIN QUERY PLAN SELECT message_id FROM chat_messages\n"
      "WHERE file_type = 'text'\n  AND direction = 'send'\n  AND status = 'pending'\nORDER BY timestamp ASC");
  ASSERT_TRUE(explain);
  for (;;) {
    auto row = explain->step();
    ASSERT_TRUE(row);
    if (!*row) break;
    // Column 3 of EXPLAIN QUERY PLAN holds the readable description of each plan step.
    plan += explain->column_text(3).value_or("") + "\n";
  }
  EXPECT_NE(plan.find("USING INDEX idx_pending_texts"), std::string::npos) << plan;
  // A temporary B-tree would mean that the rows are sorted after being found; the index on
  // timestamp already delivers them in order.
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
}

TEST_F(ChatMessagesTest, Deletes) {
  for (const ChatMessage& m : {make_message("a", "d1", 1), make_message("b", "d1", 2), make_message("c", "d2", 3)}) {
    ASSERT_TRUE(upsert_chat_message(*db_, m));
  }
  // Deleting an id that does not exist succeeds and changes nothing.
  ASSERT_TRUE(delete_chat_message(*db_, "nope"));
  EXPECT_EQ(raw_.integer("SELECT count(*) FROM chat_messages"), 3);
  ASSERT_TRUE(delete_chat_message(*db_, "a"));
  ASSERT_TRUE(delete_messages_for_device(*db_, "d2"));
  EXPECT_EQ(ids(get_recent_messages(*db_).value()), (std::vector<std::string>{"b"}));
  ASSERT_TRUE(delete_all_messages(*db_));
  EXPECT_TRUE(get_recent_messages(*db_).value().empty());
}

// message_changes() gives a mark, and message_rows_changed_since(mark) names the rows touched
// after it, so a reader can refresh just those rows.
TEST_F(ChatMessagesTest, TheRowsChangedSinceACountAreKnownUntilTheTableIsEmptied) {
  const std::uint64_t start = db_->message_changes();
  ASSERT_TRUE(upsert_chat_message(*db_, make_message("a", "d1", 1)));
  ASSERT_TRUE(upsert_chat_message(*db_, make_message("b", "d1", 1)));
  ASSERT_TRUE(upsert_chat_message(*db_, make_message("c", "d2", 2)));
  auto rows = get_device_history_rows(*db_, "d1");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  // Both messages have timestamp 1 and come back in rowid order. The rowids are kept to recognise
  // the same rows after the later writes.
  const std::int64_t a = (*rows)[0].rowid;
  const std::int64_t b = (*rows)[1].rowid;
  EXPECT_LT(a, b);
  EXPECT_EQ((*rows)[0].message.message_id, "a");

  auto changed = db_->message_rows_changed_since(start);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->rowids.size(), 3u);
  // upto equals the current count, so it can serve as the starting mark of the next question
  // without missing or repeating a change.
  EXPECT_EQ(changed->upto, db_->message_changes());

  // A row written again keeps its rowid and is named once; a deleted row is named and gone.
  const std::uint64_t later = changed->upto;
  ASSERT_TRUE(upsert_chat_message(*db_, make_message("a", "d1", 1)));
  ASSERT_TRUE(upsert_chat_message(*db_, make_message("a", "d1", 1)));
  ASSERT_TRUE(delete_chat_message(*db_, "b"));
  changed = db_->message_rows_changed_since(later);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->rowids, (std::vector<std::int64_t>{a, b}));
  // Rows that are gone are simply left out of this answer: two rowids are asked for and one comes
  // back, which is how a deletion is noticed.
  auto found = get_chat_message_rows(*db_, changed->rowids);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].rowid, a);
  EXPECT_EQ((*found)[0].message.message_id, "a");
  EXPECT_TRUE(db_->message_rows_changed_since(db_->message_changes())->rowids.empty());

  // Emptying the table names no rows: what was counted before it is not known any more.
  const std::uint64_t before_clear = db_->message_changes();
  ASSERT_TRUE(delete_all_messages(*db_));
  // No value means that the changes cannot be listed, unlike an empty list, which means that
  // nothing changed. From the present count onwards the answers work again.
  EXPECT_FALSE(db_->message_rows_changed_since(before_clear).has_value());
  EXPECT_TRUE(db_->message_rows_changed_since(db_->message_changes()).has_value());
}

// The transfer engine must tell "no such message" from "the database could not be read".
TEST_F(ChatMessagesTest, UnreadableDatabaseIsAFailureNotAnEmptyAnswer) {
  ChatMessage pending_text = make_message("m1", "d1", 1, "hello");
  pending_text.file_type = kFileTypeText;
  pending_text.status = kStatusPending;
  ASSERT_TRUE(upsert_chat_message(*db_, pending_text));
  {
    const std::string missing = "no such table: chat_messages (code 1)";
    // The table is away while this object lives. It has to be back after the block, because m1 is
    // read again below.
    MovedTable moved(path_, "chat_messages");
    auto single = get_chat_message(*db_, "m1");
    ASSERT_FALSE(single);
    EXPECT_EQ(single.error().text, missing);
    EXPECT_EQ(get_messages_for_device(*db_, "d1").error().text, missing);
    EXPECT_EQ(search_messages(*db_, "hel").error().text, missing);
    EXPECT_EQ(get_recent_messages(*db_).error().text, missing);
    EXPECT_EQ(get_pending_outgoing_texts(*db_).error().text, missing);
    EXPECT_EQ(query_history_page(*db_, 0, 10, std::nullopt).error().text, missing);
    EXPECT_EQ(query_history_page(*db_, 0, 10, "hel").error().text, missing);
  }
  {
    const std::string locked = "database is locked (code 5)";
    // With write-ahead logging a second writer is refused while readers go on, so both writes fail
    // here but the read in the same block succeeds.
    WriterLock lock(path_);
    EXPECT_EQ(upsert_chat_message(*db_, pending_text).error().text, locked);
    EXPECT_EQ(delete_all_messages(*db_).error().text, locked);
    // Readers do not wait for the writer.
    EXPECT_TRUE(get_chat_message(*db_, "m1").value());
  }
  // The lock of our own Database was released by every failure.
  EXPECT_TRUE(get_chat_message(*db_, "m1").value());
}

TEST_F(ChatMessagesTest, NullRequiredColumnIsAFailure) {
  // A file whose table another program declared without NOT NULL, holding a row without a kind.
  raw_.exec("PRAGMA writable_schema = ON");
  // This edits the stored declaration without touching the table's rows. Connections that have
  // already parsed the schema keep the old one, so db_ is reopened and a fresh writer is used for
  // the insert.
  raw_.exec(
      "UPDATE sqlite_master SET sql = replace(sql, 'file_type TEXT NOT NULL', 'file_type TEXT')"
      " WHERE name = 'chat_messages'");
  raw_.exec("PRAGMA writable_schema = OFF");
  db_ = open_or_die(path_);
  RawDb writer(path_);
  writer.exec("INSERT INTO chat_messages VALUES ('m1', 'd1', 'f', 'n', 1, NULL, 'send', 'completed', 1, 0, 0, '', '')");
  // The three results hold different types; mapping each value to an int gives them one common
  // type, so that a single loop can check their errors.
  for (auto result : {get_chat_message(*db_, "m1").map([](auto&&) { return 0; }),
                      get_messages_for_device(*db_, "d1").map([](auto&&) { return 0; }),
                      query_history_page(*db_, 0, 10, std::nullopt).map([](auto&&) { return 0; })}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "cannot read a text column");
  }
}

TEST_F(ChatMessagesTest, OperationsFromManyThreadsAreSerialised) {
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  // The threads count failures here instead of asserting, and the total is checked once all of
  // them have ended.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the threads run; everything else is captured
    // by reference and outlives them thanks to the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        if (!upsert_chat_message(*db_, make_message(id, numbered("d", t), i))) ++failures;
        // A failed read and a missing message both end up as nullopt here, so either counts as a
        // failure.
        if (!get_chat_message(*db_, id).value_or(std::nullopt)) ++failures;
        if (!query_history_page(*db_, 0, 5, std::nullopt)) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // The page holds one message, but total_count covers the whole table: 4 threads with 50 messages
  // each make 200.
  EXPECT_EQ(query_history_page(*db_, 0, 1, std::nullopt)->total_count, static_cast<std::uint64_t>(kThreads * kEach));
}

}  // namespace
}  // namespace skiff::test
