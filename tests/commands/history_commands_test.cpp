/*
 * Tests reading, paging, searching and deleting chat history when messages live both in the
 * engine's memory and in its SQLite table. The usual pattern is to place copies with put_in_memory
 * and store_message, run one command coroutine to its end, and compare the answer with what is
 * then stored. Reading a chat also writes: memory copies that changed since their last save go
 * back to the table, so the order of set-up and reads matters. Storage failures are provoked from
 * outside, through a second connection with triggers or by taking the table away for a while.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "state_fixture.h"
#include "commands/history_commands.h"
#include "db/chat_messages.h"
#include "support/db_test_util.h"
#include "transfer/message_table.h"
#include "transfer/table_ops.h"

namespace skiff::test {
namespace {

using namespace skiff::commands;
using nlohmann::json;

class HistoryCommands : public ::testing::Test {
 protected:
  // Runs a command that should succeed and parses its JSON. On failure the test is marked failed
  // and null comes back, so a comparison with nullptr alone would not reveal the error.
  json answer(boost::asio::awaitable<Result<commands::Answer>> task) {
    Result<commands::Answer> result = f_.run(std::move(task));
    EXPECT_TRUE(result) << (result ? "" : result.error().text);
    return result ? json::parse(*result) : json();
  }
  std::string failure(boost::asio::awaitable<Result<commands::Answer>> task) {
    Result<commands::Answer> result = f_.run(std::move(task));
    // GoogleTest evaluates the streamed part only when the expectation fails, so the result is
    // dereferenced only when it holds a value.
    EXPECT_FALSE(result) << *result;
    return result ? "" : result.error().text;
  }
  static ChatMessage at(std::string id, std::string status, std::int64_t timestamp, std::string device = "peer") {
    ChatMessage message = make_message(std::move(id), std::move(device), std::move(status));
    message.timestamp = timestamp;
    return message;
  }
  // The engine's own database file, which RawDb and MovedTable open from outside to disturb it.
  std::filesystem::path db_path() { return f_.engine().dir() / "skiffdrop.db"; }

  CommandFixture f_;
};

std::vector<std::string> ids(const json& list) {
  std::vector<std::string> out;
  for (const auto& message : list) out.push_back(message["message_id"]);
  return out;
}

TEST_F(HistoryCommands, ChatHistoryJoinsMemoryOverStorageAndWritesItBack) {
  EXPECT_EQ(answer(get_chat_history(f_.state(), "nobody")), json::array());

  ChatMessage both = at("both", kStatusPending, 20);
  // The same id is stored as pending and held in memory as transferring, so the answer shows which
  // copy wins. The memory copy must win, and its status must then be found in the table.
  f_.engine().store_message(both);
  both.status = kStatusTransferring;
  both.progress = 40.0F;
  f_.engine().put_in_memory(both);
  f_.engine().store_message(at("row-a", kStatusCompleted, 30));
  f_.engine().store_message(at("row-b", kStatusCompleted, 30));
  f_.engine().put_in_memory(at("memory-only", kStatusPending, 30));
  f_.engine().store_message(at("other-device", kStatusCompleted, 10, "elsewhere"));

  json list = answer(get_chat_history(f_.state(), "peer"));
  // Oldest first; equal timestamps keep stored rows first, memory-only messages after them.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["message_id"], "both");
  EXPECT_EQ(list[0]["status"], "transferring");
  EXPECT_EQ(list[0]["progress"], 40.0);
  EXPECT_EQ(list[3]["message_id"], "memory-only");
  const std::vector<std::string> middle{list[1]["message_id"], list[2]["message_id"]};
  // Compared as a set, since this test leaves the order of two stored rows with the same time
  // open; another test below pins it.
  EXPECT_EQ(std::set<std::string>(middle.begin(), middle.end()), (std::set<std::string>{"row-a", "row-b"}));
  EXPECT_EQ(f_.engine().stored_message("both")->status, kStatusTransferring);
  // The message had no row before the read, so finding one shows that the read itself saved it.
  EXPECT_TRUE(f_.engine().stored_message("memory-only").has_value());
}

TEST_F(HistoryCommands, WriteBackNeverRevertsAFinalStatusStoredMeanwhile) {
  // The copy in memory is older than the row: the transfer ended and was saved after the copy.
  ChatMessage stale = at("ended", kStatusTransferring, 20);
  f_.engine().put_in_memory(stale);
  ChatMessage ended = stale;
  ended.status = kStatusCompleted;
  ended.progress = 100.0F;
  f_.engine().store_message(ended);
  (void)answer(get_chat_history(f_.state(), "peer"));
  EXPECT_EQ(f_.engine().stored_message("ended")->status, kStatusCompleted);

  // A final copy still replaces a row that is not final, and a reopened row takes its copy.
  ASSERT_TRUE(write_back_chat_message(f_.engine().database(), ended));
  // The row is completed by now and a failed copy still replaces it. The protection shown above
  // keeps an older transferring copy from undoing a completed row; it does not freeze the row.
  ChatMessage reopened = ended;
  reopened.status = kStatusFailed;
  ASSERT_TRUE(write_back_chat_message(f_.engine().database(), reopened));
  EXPECT_EQ(f_.engine().stored_message("ended")->status, kStatusFailed);
}

TEST_F(HistoryCommands, ChatHistoryStopsAtTheFirstFailedSave) {
  f_.engine().put_in_memory(at("first", kStatusPending, 1));
  f_.engine().put_in_memory(at("second", kStatusPending, 2));
  f_.engine().put_in_memory(at("third", kStatusPending, 3));
  RawDb raw(db_path());
  // The trigger makes SQLite abort the insert of one id. Copies are saved oldest first, so "first"
  // is already in the table and stays there, while "third" is not reached.
  raw.exec(
      "CREATE TRIGGER refuse_second BEFORE INSERT ON chat_messages WHEN NEW.message_id = 'second' "
      "BEGIN SELECT RAISE(ABORT, 'second refused'); END");
  std::string text = failure(get_chat_history(f_.state(), "peer"));
  EXPECT_EQ(text.rfind("Failed to save message history: second refused", 0), 0u) << text;
  EXPECT_TRUE(f_.engine().stored_message("first").has_value());
  EXPECT_FALSE(f_.engine().stored_message("third").has_value());
}

TEST_F(HistoryCommands, PollsWriteBackOnlyTheCopiesThatChangedSinceTheyWereSaved) {
  for (const char* id : {"one", "two", "three"}) f_.engine().put_in_memory(at(id, kStatusTransferring, 10));
  Database& db = f_.engine().database();
  // The counter is read before each step and only the difference is checked, so earlier writes do
  // not matter.
  std::uint64_t before = db.message_changes();
  EXPECT_EQ(answer(get_chat_history(f_.state(), "peer")).size(), 3u);
  EXPECT_EQ(db.message_changes() - before, 3u) << "copies never saved go back once";

  // A poll with nothing changed writes nothing and answers the same.
  before = db.message_changes();
  EXPECT_EQ(answer(get_chat_history(f_.state(), "peer")).size(), 3u);
  EXPECT_EQ(db.message_changes() - before, 0u);

  // One copy moves on in memory: that one row is written, with the new progress.
  ChatMessage moved = at("two", kStatusTransferring, 10);
  moved.progress = 55.0F;
  f_.engine().put_in_memory(moved);
  before = db.message_changes();
  json list = answer(get_chat_history(f_.state(), "peer"));
  EXPECT_EQ(db.message_changes() - before, 1u);
  EXPECT_EQ(f_.engine().stored_message("two")->progress, 55.0F);
  // All three have the same timestamp and keep their order, so "two" is at index 1. The value 55
  // is exact in float and double, which makes the equality comparison sound.
  EXPECT_EQ(list[1]["progress"], 55.0);

  // Rows written by anyone else are in the next answer.
  f_.engine().store_message(at("stored-later", kStatusCompleted, 20));
  EXPECT_EQ(ids(answer(get_chat_history(f_.state(), "peer"))),
            (std::vector<std::string>{"one", "two", "three", "stored-later"}));
  // A row that disappears behind the command's back must also leave the next answer, although no
  // copy in memory changed.
  ASSERT_TRUE(delete_chat_message(db, "stored-later"));
  EXPECT_EQ(answer(get_chat_history(f_.state(), "peer")).size(), 3u);
}

// What a holder of an earlier answer makes of the changes answered since.
json rebuilt(const json& held, const json& changes) {
  // An answer has one of three shapes: the whole list under "value", a "same" flag, or keep,
  // replace and tail. With [a, b, c] held, keep 2, replace [[1, B]] and tail [x], the result is
  // [a, B, x].
  if (changes.contains("value")) return changes["value"];
  if (changes.value("same", false)) return held;
  json out = json::array();
  const std::size_t keep = changes["keep"];
  for (std::size_t i = 0; i < keep; ++i) out.push_back(held.at(i));
  // Replacements come before the tail is added, while the array has exactly keep entries. Their
  // indexes must be below keep, because writing past the end of a json array pads it with nulls.
  for (const auto& entry : changes["replace"]) out[entry[0].get<std::size_t>()] = entry[1];
  for (const auto& entry : changes["tail"]) out.push_back(entry);
  return out;
}

TEST_F(HistoryCommands, AHolderOfAnEarlierAnswerGetsWhatChangedAndRebuildsTheAnswer) {
  // The timestamps run from 10 to 14, and the running file at 12 lands behind row2, which has the
  // same time. The first answer is row0, row1, row2, file, row3, row4.
  for (int i = 0; i < 5; ++i) f_.engine().store_message(at("row" + std::to_string(i), kStatusCompleted, 10 + i));
  ChatMessage running = at("file", kStatusTransferring, 12);
  running.file_type = "file";
  running.progress = 10.0F;
  f_.engine().put_in_memory(running);

  // An empty tag means that the caller holds nothing yet, so the whole list comes back, together
  // with a tag to send next time.
  json first = answer(get_chat_history_changes(f_.state(), "peer", ""));
  ASSERT_TRUE(first["tag"].is_string());
  EXPECT_EQ(first["value"], answer(get_chat_history(f_.state(), "peer")));
  json held = first["value"];
  std::string tag = first["tag"];

  // Nothing changed: the same answer, said in a word.
  json same = answer(get_chat_history_changes(f_.state(), "peer", tag));
  EXPECT_EQ(same, json({{"tag", tag}, {"same", true}}));

  // A copy moves on in memory, a row arrives after the newest and another before it.
  running.progress = 70.0F;
  f_.engine().put_in_memory(running);
  f_.engine().store_message(at("newest", kStatusCompleted, 40));
  f_.engine().store_message(at("between", kStatusCompleted, 13));
  // The list is now row0, row1, row2, file, row3, between, row4, newest. The file changed in place
  // at index 3, which is the single replacement, and the ids first differ from the held list at
  // index 5.
  json changes = answer(get_chat_history_changes(f_.state(), "peer", tag));
  EXPECT_EQ(changes["base"], tag);
  EXPECT_NE(changes["tag"], tag);
  EXPECT_FALSE(changes.contains("value"));
  json whole = answer(get_chat_history(f_.state(), "peer"));
  // The changes count as right if applying them to the held list gives exactly what a full read
  // returns; how they are split is checked separately.
  EXPECT_EQ(rebuilt(held, changes), whole);
  EXPECT_EQ(changes["replace"].size(), 1u) << changes.dump();
  EXPECT_LT(changes["tail"].size(), whole.size()) << "only what follows the first moved entry travels";

  // A tag of no answer made here brings the whole answer.
  json unknown = answer(get_chat_history_changes(f_.state(), "peer", "12.x"));
  EXPECT_EQ(unknown["value"], whole);
}

TEST_F(HistoryCommands, MessagesOfTheSameTimeKeepTheOrderInWhichTheyArrived) {
  // Five texts of one millisecond, stored as they arrived; the first is written again later.
  for (const char* id : {"t1", "t2", "t3", "t4", "t5"}) f_.engine().store_message(at(id, kStatusCompleted, 100));
  // Storing an existing id again must keep its place. A delete followed by an insert would give
  // the row a new position behind t5.
  f_.engine().store_message(at("t1", kStatusCompleted, 100));
  f_.engine().put_in_memory(at("t3", kStatusCompleted, 100));
  // This message has no stored row yet, so among messages of the same time it comes after those
  // that have one. The row at 50 stored afterwards still comes first, since time decides before
  // arrival.
  f_.engine().put_in_memory(at("memory-only", kStatusPending, 100));
  f_.engine().store_message(at("earlier", kStatusCompleted, 50));
  EXPECT_EQ(ids(answer(get_chat_history(f_.state(), "peer"))),
            (std::vector<std::string>{"earlier", "t1", "t2", "t3", "t4", "t5", "memory-only"}));
}

TEST_F(HistoryCommands, UnreadableStorageFailsEveryRead) {
  f_.engine().store_message(at("row", kStatusCompleted, 1));
  // The table is out of reach for as long as this object lives, so it has to stay in scope until
  // the last of the four calls has run.
  MovedTable lock(db_path(), "chat_messages");
  const std::string failures[] = {
      failure(get_chat_history(f_.state(), "peer")),
      failure(get_all_history(f_.state())),
      failure(get_history_page(f_.state(), 0, 10, std::nullopt)),
      failure(search_history(f_.state(), "")),
  };
  for (const std::string& text : failures) EXPECT_EQ(text.rfind(kLoadHistoryFailed, 0), 0u) << text;
}

TEST_F(HistoryCommands, PagesAndSearchesFollowTheirOwnMatchingRules) {
  ChatMessage percent = at("percent", kStatusCompleted, 3);
  percent.file_name = "50% off.txt";
  ChatMessage plain = at("plain", kStatusCompleted, 2);
  plain.file_name = "50 off.txt";
  f_.engine().store_message(percent);
  f_.engine().store_message(plain);
  f_.engine().store_message(at("third", kStatusCompleted, 1));

  // A limit of 0 is raised to 1: one message comes back, and with three rows in total has_more is
  // true.
  json one = answer(get_history_page(f_.state(), 0, 0, std::nullopt));
  EXPECT_EQ(one["messages"].size(), 1u);
  EXPECT_EQ(one["total_count"], 3);
  EXPECT_TRUE(one["has_more"]);
  // An offset past the end is no error and gives an empty page, with the total still reported. A
  // query of blanks counts as no filter, or the total would not be 3.
  json past = answer(get_history_page(f_.state(), 10, 1000, std::string("  ")));
  EXPECT_TRUE(past["messages"].empty());
  EXPECT_FALSE(past["has_more"]);
  EXPECT_EQ(past["total_count"], 3);
  // In the paged query the percent sign is an ordinary character, so "0%" matches "50% off.txt"
  // but not "50 off.txt".
  EXPECT_EQ(ids(answer(get_history_page(f_.state(), 0, 10, std::string("0%")))["messages"]),
            std::vector<std::string>{"percent"});
  // Here the percent sign acts as an SQL LIKE wildcard, so "0%" finds any name with a 0 in it and
  // both files match. Results come newest first.
  EXPECT_EQ(ids(answer(search_history(f_.state(), "0%"))), (std::vector<std::string>{"percent", "plain"}));
  EXPECT_EQ(ids(answer(get_all_history(f_.state()))), (std::vector<std::string>{"percent", "plain", "third"}));
}

TEST_F(HistoryCommands, DeleteMessageRefusesActiveTransfersInMemoryOrStorage) {
  struct Case {
    const char* name;
    const char* stored;
    const char* memory;  // nullptr: not in memory
    const char* type;
    bool refused;
  };
  // The last two rows hold different statuses in the two places: one active copy, wherever it is,
  // is enough to refuse. The first row shows that a pending text does not count as an active
  // transfer.
  const Case cases[] = {
      {"pending text", "pending", nullptr, "text", false},
      {"paused file", "paused", nullptr, "document", true},
      {"failed file", "failed", nullptr, "document", false},
      {"canceled file", "canceled", nullptr, "document", false},
      {"stored failed, memory transferring", "failed", "transferring", "document", true},
      {"stored transferring, memory failed", "transferring", "failed", "document", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A fresh id for each case keeps the rows and copies left by refused cases from affecting
    // later ones.
    const std::string id = "case-" + std::to_string(n++);
    ChatMessage message = make_message(id, "peer", c.stored, kDirectionSend, c.type);
    f_.engine().store_message(message);
    if (c.memory) {
      // The row is already stored, so changing the status now affects only the copy that goes into
      // memory.
      message.status = c.memory;
      f_.engine().put_in_memory(message);
    }
    Result<commands::Answer> result = f_.run(delete_message(f_.state(), id));
    if (c.refused) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().text, kActiveTransferDelete) << c.name;
      EXPECT_TRUE(f_.engine().stored_message(id).has_value()) << c.name;
    } else {
      ASSERT_TRUE(result) << c.name << ": " << result.error().text;
      EXPECT_EQ(*result, "null");
      EXPECT_FALSE(f_.engine().stored_message(id).has_value()) << c.name;
    }
  }
}

TEST_F(HistoryCommands, DeleteMessageEmitsTheMemoryCopyAndDropsItsJob) {
  f_.engine().put_in_memory(make_message("memory-only", "peer", kStatusCompleted));
  // A message that exists only in memory counts as not found: the delete needs a stored row, and
  // the copy in memory stays.
  EXPECT_EQ(failure(delete_message(f_.state(), "memory-only")), kMessageNotFound);

  ChatMessage held = make_message("held", "peer", kStatusCompleted);
  f_.engine().store_message(held);
  // Changed after the row was stored, so the payload check below looks for the value of the memory
  // copy.
  held.progress = 100.0F;
  f_.engine().put_in_memory(held);
  auto manager = f_.engine().manager();
  // The test keeps its own shared pointer, so it can still read the canceled flag after the
  // manager has dropped its entry.
  auto control = std::make_shared<JobControl>();
  f_.run(store_entry(manager->outgoing_jobs, std::string("held"), OutgoingJob{}));
  f_.run(store_entry(manager->job_controls, std::string("held"), control));
  f_.run(set_mark(manager->paused_transfers, "held", true));

  EXPECT_EQ(answer(delete_message(f_.state(), "held")), nullptr);
  EXPECT_TRUE(f_.engine().memory_messages("peer").size() == 1);  // "memory-only" stays
  auto deleted = f_.engine().events().events();
  std::vector<std::string> payloads;
  for (const auto& event : deleted) {
    if (event.name == kEventChatMessageDeleted) payloads.push_back(event.payload);
  }
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(json::parse(payloads[0])["progress"], 100.0);
  EXPECT_TRUE(control->canceled);
  EXPECT_FALSE(f_.run(holds_id(manager->paused_transfers, "held")));
  {
    // The manager is passed as a parameter and not captured. Parameters are copied into the
    // coroutine's frame, while captures live in the lambda object, a temporary that may be gone
    // when the coroutine resumes.
    auto jobs = f_.run([](std::shared_ptr<TransferManager> m) -> boost::asio::awaitable<std::size_t> {
      auto access = co_await m->outgoing_jobs->read();
      co_return access->count("held");
    }(manager));
    EXPECT_EQ(jobs, 0u);
  }

  // A row of an earlier run: deleted without an event.
  f_.engine().store_message(make_message("old", "peer", kStatusFailed));
  // Clears the events of the earlier delete, so the count of 0 refers to this delete alone.
  f_.engine().events().clear();
  EXPECT_EQ(answer(delete_message(f_.state(), "old")), nullptr);
  EXPECT_EQ(f_.engine().events().count(kEventChatMessageDeleted), 0u);
}

TEST_F(HistoryCommands, ClearHistoryIsBlockedOnlyByItsOwnDevice) {
  EXPECT_EQ(answer(clear_history(f_.state(), "empty")), nullptr);
  f_.engine().store_message(make_message("mine", "peer", kStatusCompleted));
  f_.engine().put_in_memory(make_message("mine-live", "peer", kStatusCompleted));
  // A running transfer of another device. It must not hold up clearing "peer", but it blocks
  // clearing its own device, and clearing everything.
  f_.engine().put_in_memory(make_message("busy", "other", kStatusTransferring));

  EXPECT_EQ(answer(clear_history(f_.state(), "peer")), nullptr);
  EXPECT_FALSE(f_.engine().stored_message("mine").has_value());
  EXPECT_TRUE(f_.engine().memory_messages("peer").empty());
  EXPECT_EQ(failure(clear_history(f_.state(), "other")), kActiveTransferDelete);
  EXPECT_EQ(failure(clear_all_history(f_.state())), kActiveTransferDelete);

  // Putting the same id again replaces the copy in memory. With it canceled, no active transfer is
  // left and clearing everything goes through.
  f_.engine().put_in_memory(make_message("busy", "other", kStatusCanceled));
  f_.engine().store_message(make_message("row", "third", kStatusCompleted));
  EXPECT_EQ(answer(clear_all_history(f_.state())), nullptr);
  EXPECT_FALSE(f_.engine().stored_message("row").has_value());
  // The canceled copy was held in memory under "other", so an empty answer shows that the clear
  // reached memory as well as the table.
  EXPECT_EQ(answer(get_chat_history(f_.state(), "other")), json::array());
}

TEST_F(HistoryCommands, DeletesFailBeforeAnythingChangesWhenStorageIsUnreadable) {
  f_.engine().store_message(make_message("kept", "peer", kStatusCompleted));
  // The same message is placed in both stores, so a delete that changes one of them before failing
  // on the other would be noticed.
  f_.engine().put_in_memory(make_message("kept", "peer", kStatusCompleted));
  {
    // The inner scope brings the table back before the checks that follow, which need to read the
    // row again. Inside it, the commands fail at their first read and report that step.
    MovedTable lock(db_path(), "chat_messages");
    EXPECT_EQ(failure(delete_message(f_.state(), "kept")).rfind(kReadMessageFailed, 0), 0u);
    EXPECT_EQ(failure(clear_history(f_.state(), "peer")).rfind(kLoadHistoryFailed, 0), 0u);
    EXPECT_EQ(failure(clear_all_history(f_.state())).rfind(kLoadHistoryFailed, 0), 0u);
  }
  EXPECT_EQ(f_.engine().memory_messages("peer").size(), 1u);
  EXPECT_TRUE(f_.engine().stored_message("kept").has_value());

  // A failing delete statement leaves memory as it was.
  RawDb raw(db_path());
  // This trigger lets reads through and aborts deletes, so the commands get past their checks and
  // fail at the statement itself. Memory may therefore be changed only after the statement has
  // succeeded.
  raw.exec("CREATE TRIGGER keep_rows BEFORE DELETE ON chat_messages BEGIN SELECT RAISE(ABORT, 'kept'); END");
  EXPECT_EQ(failure(delete_message(f_.state(), "kept")).rfind("Failed to delete message: kept", 0), 0u);
  EXPECT_EQ(failure(clear_history(f_.state(), "peer")).rfind("Failed to clear history: kept", 0), 0u);
  EXPECT_EQ(f_.engine().memory_messages("peer").size(), 1u);
}

}  // namespace
}  // namespace skiff::test
