/*
 * Runs the coroutines that change, move, forget and save chat messages, and checks three places
 * that must agree: the list in memory, the stored row and the emitted events. Most tests put
 * messages in memory through the fixture, run one operation to its end and compare these places.
 * The later tests are about order: each change carries a number taken when it was made, and that
 * number decides whether a save or a write-back may still reach the database. Hooks on the
 * fixture's store make a save fail or wait, so failures and races do not depend on timing.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "support/eventually.h"
#include "support/transfer_fixture.h"
#include "transfer/message_table.h"
#include "transfer/speed_meter.h"

namespace skiff {
namespace {

using test::make_message;
using test::TransferFixture;

// gtest builds a new object of this class for each test, so fx_ starts fresh and ids such as
// "dev-1" can be used again without seeing another test's messages.
class MessageStore : public ::testing::Test {
 protected:
  // A failed EXPECT does not stop the test, so an empty list gives a default message here instead
  // of reaching front(), which is undefined on an empty vector.
  ChatMessage only(const std::string& device_id) {
    auto list = fx_.memory_messages(device_id);
    EXPECT_EQ(list.size(), 1u);
    return list.empty() ? ChatMessage{} : list.front();
  }
  TransferFixture fx_;
};

// Covers both ways an id can meet a message already held: an upsert into the same list, and a move
// into a list that has the same id.
TEST_F(MessageStore, UpsertReplacesInPlaceAndMoveKeepsOneCopyPerId) {
  fx_.put_in_memory(make_message("a", "dev-1", "pending"));
  fx_.put_in_memory(make_message("b", "dev-1", "pending"));
  ChatMessage replaced = make_message("a", "dev-1", "failed");
  replaced.error = "boom";
  fx_.put_in_memory(replaced);
  auto list = fx_.memory_messages("dev-1");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], replaced);
  EXPECT_EQ(list[1].message_id, "b");
  // The target list is named by the argument, not by the message's own device_id: "a" now sits
  // under "dev-2" as pending while "dev-1" keeps its failed copy. The move below needs this clash.
  fx_.run(upsert_memory_message(fx_.manager()->device_messages, "dev-2", make_message("a", "dev-1", "pending")));
  EXPECT_EQ(fx_.memory_messages("dev-1")[0].status, "failed");
  EXPECT_TRUE(fx_.memory_messages("never").empty());

  // Moving a device onto itself reports false, and the next move still finds both messages, so
  // nothing was dropped.
  EXPECT_FALSE(fx_.run(move_device_messages(fx_.manager()->device_messages, "dev-1", "dev-1")));
  // "dev-1" holds a (failed) and b, "dev-2" holds a (pending). The result is two messages, not
  // three: a is replaced and b is added.
  EXPECT_TRUE(fx_.run(move_device_messages(fx_.manager()->device_messages, "dev-1", "dev-2")));
  EXPECT_TRUE(fx_.memory_messages("dev-1").empty());
  auto moved = fx_.memory_messages("dev-2");
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved[0].status, "failed");  // the moved copy replaced the target's at its place
  // The moved messages must carry the new device id as well, or they would name a device whose
  // list is now empty.
  for (const auto& message : moved) EXPECT_EQ(message.device_id, "dev-2");
}

// A pending text and a completed file do not count as active. A paused incoming file does,
// although no data moves for it.
TEST_F(MessageStore, ActiveTransfersAreOpenFilesOnly) {
  auto store = fx_.manager()->device_messages;
  fx_.put_in_memory(make_message("t", "dev-1", "pending", "send", "text"));
  fx_.put_in_memory(make_message("f", "dev-1", "completed"));
  EXPECT_FALSE(fx_.run(has_active_transfers(store)));
  fx_.put_in_memory(make_message("r", "dev-2", "paused", "receive"));
  EXPECT_TRUE(fx_.run(has_active_transfers(store)));
  EXPECT_TRUE(fx_.run(is_message_paused(store, "dev-2", "r")));
  // The same id under another device is not found, so the pause check needs the right device as
  // well as the right message.
  EXPECT_FALSE(fx_.run(is_message_paused(store, "dev-1", "r")));
}

TEST_F(MessageStore, ForgettingADeviceCancelsItsRunningJobAndEmptiesItsTables) {
  auto context = fx_.context();
  fx_.put_in_memory(make_message("job", "dev-1", "transferring"));
  // The test keeps its own shared pointer, so the flags can still be read after the table has
  // dropped its entry.
  auto control = std::make_shared<JobControl>();
  // Starting as paused makes the later check on paused mean something: forgetting the device has
  // to clear the flag as well as set canceled.
  control->paused = true;
  // Takes the context and the control as parameters by value. They are copied into the coroutine
  // frame, so the coroutine does not lean on captures of the closure.
  auto fill = [](TransferTaskContext c, std::shared_ptr<JobControl> jc) -> boost::asio::awaitable<void> {
    // Each access is named: an access object left as a temporary of a co_await expression is
    // destroyed twice by GCC 12.
    {
      // Each access lives in a block of its own, so one table is released before the next is asked
      // for and no two are held together.
      auto jobs = co_await c.outgoing_jobs->write();
      (*jobs)["job"] = OutgoingJob{};
    }
    {
      auto controls = co_await c.job_controls->write();
      (*controls)["job"] = jc;
    }
    {
      auto paused = co_await c.paused_transfers->write();
      paused->insert("job");
    }
    {
      auto canceled = co_await c.canceled_transfers->write();
      canceled->insert("job");
    }
    {
      auto emitted = co_await c.progress_emitted_at->write();
      (*emitted)["job"] = std::chrono::steady_clock::now();
    }
  };
  fx_.run(fill(context, control));
  fx_.run(forget_device_transfers(context, "dev-1"));
  EXPECT_TRUE(control->canceled);
  EXPECT_FALSE(control->paused);
  EXPECT_FALSE(control->resume_pending);
  // Adds up the entries of the five tables. The sizes are unsigned, so a total of zero means that
  // each table is empty.
  auto sizes = [](TransferTaskContext c) -> boost::asio::awaitable<std::size_t> {
    std::size_t total = 0;
    {
      auto jobs = co_await c.outgoing_jobs->read();
      total += jobs->size();
    }
    {
      auto controls = co_await c.job_controls->read();
      total += controls->size();
    }
    {
      auto paused = co_await c.paused_transfers->read();
      total += paused->size();
    }
    {
      auto canceled = co_await c.canceled_transfers->read();
      total += canceled->size();
    }
    {
      auto emitted = co_await c.progress_emitted_at->read();
      total += emitted->size();
    }
    co_return total;
  };
  EXPECT_EQ(fx_.run(sizes(context)), 0u);
  EXPECT_TRUE(fx_.memory_messages("dev-1").empty());
}

// Each row starts from progress 40, speed 777 and an old error, asks for one status and checks
// what became of all three. A refused change must leave memory, store and events untouched.
TEST_F(MessageStore, StatusChangesFollowTheTransitionRules) {
  struct Row {
    const char* current;
    const char* requested;
    bool accepted;
    std::optional<float> progress;
    bool speed_kept;
  };
  // Some rows are easy to misjudge. Asking for the same status is refused for completed but
  // accepted for paused, where it clears the speed. Going from completed back to pending is
  // accepted and resets progress from 40 to 0. An unknown word is accepted from pending and keeps
  // the speed.
  const Row rows[] = {
      {"completed", "completed", false, 40.0f, true}, {"completed", "pending", true, 0.0f, false},
      {"failed", "transferring", false, 40.0f, true}, {"canceled", "paused", false, 40.0f, true},
      {"paused", "transferring", true, 40.0f, true},  {"transferring", "paused", true, 40.0f, false},
      {"transferring", "failed", true, 40.0f, false}, {"transferring", "completed", true, 40.0f, false},
      {"pending", "odd-word", true, 40.0f, true},     {"paused", "paused", true, 40.0f, false},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.current) + " -> " + row.requested);
    std::string id = "s" + std::to_string(n++);
    ChatMessage message = make_message(id, "dev-1", row.current);
    message.progress = 40.0f;
    message.speed = 777;
    message.error = "old error";
    fx_.put_in_memory(message);
    fx_.events().clear();
    fx_.run(set_transfer_status(fx_.context(), "dev-1", id, row.requested, std::nullopt));
    // The id is new in each round, so the message just put in memory is the last one in the list.
    auto after = fx_.memory_messages("dev-1").back();
    EXPECT_EQ(after.status, row.accepted ? row.requested : row.current);
    EXPECT_EQ(after.progress, row.progress);
    EXPECT_EQ(after.speed.has_value(), row.speed_kept);
    // No error text is passed, so an accepted change clears the old error and a refused one keeps
    // it.
    EXPECT_EQ(after.error.has_value(), !row.accepted);
    EXPECT_EQ(fx_.events().count("chat-message-updated"), row.accepted ? 1u : 0u);
    if (row.accepted) {
      EXPECT_EQ(fx_.stored_message(id)->status, row.requested);
    } else {
      // Putting a message in memory does not store it, so a row here could only come from the
      // refused change.
      EXPECT_FALSE(fx_.stored_message(id).has_value());
    }
  }
  // "s6" is the row that went from transferring to failed. It is asked back to pending and then
  // fails again, and the text of the last call is the one that stays.
  fx_.run(set_transfer_status(fx_.context(), "dev-1", "s6", "pending", std::string("retry")));
  fx_.run(set_transfer_status(fx_.context(), "dev-1", "s6", "failed", std::string("disk full")));
  EXPECT_EQ(fx_.memory_messages("dev-1")[6].error, std::optional<std::string>("disk full"));
  // Another device's list is not searched.
  fx_.events().clear();
  fx_.run(set_transfer_status(fx_.context(), "dev-9", "s6", "pending", std::nullopt));
  EXPECT_EQ(fx_.events().count("chat-message-updated"), 0u);
}

// The rule against lowering holds for a transferring message only; a pending one may go down. The
// bounds 0 and 100 are checked on one of each.
TEST_F(MessageStore, ProgressIsClampedNeverLoweredAndIgnoredForStoppedTransfers) {
  auto report = [&](const char* id, float progress, std::optional<std::uint64_t> speed) {
    fx_.run(update_transfer_progress(fx_.context(), "dev-1", id, progress, speed));
  };
  ChatMessage running = make_message("run", "dev-1", "transferring");
  running.progress = 55.0f;
  fx_.put_in_memory(running);
  // Progress and speed are judged apart: 30 is below 55 and is ignored, yet the speed of the same
  // report is taken.
  report("run", 30.0f, 100);
  EXPECT_EQ(only("dev-1").progress, 55.0f);
  EXPECT_EQ(only("dev-1").speed, 100u);
  // 150 is cut to 100, and a report without a speed clears the one shown before.
  report("run", 150.0f, std::nullopt);
  EXPECT_EQ(only("dev-1").progress, 100.0f);
  EXPECT_FALSE(only("dev-1").speed.has_value());

  ChatMessage waiting = make_message("wait", "dev-2", "pending");
  waiting.progress = 55.0f;
  fx_.put_in_memory(waiting);
  // The message is pending, so the drop from 55 to 30 goes through. The -3 that follows is raised
  // to 0.
  fx_.run(update_transfer_progress(fx_.context(), "dev-2", "wait", 30.0f, std::nullopt));
  EXPECT_EQ(only("dev-2").progress, 30.0f);
  fx_.run(update_transfer_progress(fx_.context(), "dev-2", "wait", -3.0f, std::nullopt));
  EXPECT_EQ(only("dev-2").progress, 0.0f);

  // A late report for a stopped transfer must change nothing, speed included: 20 and 5 stay, and
  // no event goes out.
  for (const char* stopped : {"paused", "failed", "canceled", "completed"}) {
    ChatMessage message = make_message(stopped, "dev-3", stopped);
    message.progress = 20.0f;
    message.speed = 5;
    fx_.put_in_memory(message);
    fx_.events().clear();
    fx_.run(update_transfer_progress(fx_.context(), "dev-3", stopped, 90.0f, 999));
    EXPECT_EQ(fx_.events().count("chat-message-updated"), 0u) << stopped;
  }
  for (const auto& message : fx_.memory_messages("dev-3")) {
    EXPECT_EQ(message.progress, 20.0f);
    EXPECT_EQ(message.speed, 5u);
  }
}

TEST_F(MessageStore, ASentFileThatStopsMovingStopsShowingASpeedOneStallTimeAfterItsLastReport) {
  using Clock = std::chrono::steady_clock;
  struct Row {
    const char* id;
    std::vector<std::pair<float, std::uint64_t>> reports;  // progress and speed, one after another
  };
  // The rows differ in what the last report changed: there is only one report, the progress moved
  // at the same speed, or the speed changed at the same progress. In each the wait has to count
  // from the last report.
  const Row rows[] = {
      {"still", {{40.0f, 1000}}},
      {"moved-on", {{40.0f, 1000}, {45.0f, 1000}}},
      {"new-speed", {{40.0f, 1000}, {40.0f, 3000}}},
  };
  std::map<std::string, Clock::time_point> last_report;
  for (const Row& row : rows) {
    fx_.put_in_memory(make_message(row.id, "dev-1", "transferring"));
    for (const auto& [progress, speed] : row.reports) {
      // Taken before the report runs. Taken afterwards, it could lie later than the moment the
      // wait began, and the check against kStalledAfter could fail for a correct wait.
      last_report[row.id] = Clock::now();
      fx_.run(update_transfer_progress(fx_.context(), "dev-1", row.id, progress, speed));
    }
  }
  // Reported without a speed, or paused meanwhile: nothing to watch, nothing changes.
  fx_.put_in_memory(make_message("no-speed", "dev-1", "transferring"));
  fx_.run(update_transfer_progress(fx_.context(), "dev-1", "no-speed", 30.0f, std::nullopt));
  fx_.put_in_memory(make_message("paused", "dev-1", "transferring"));
  fx_.run(update_transfer_progress(fx_.context(), "dev-1", "paused", 30.0f, 1000));
  fx_.run(set_transfer_status(fx_.context(), "dev-1", "paused", kStatusPaused, std::nullopt));

  auto find = [&](const std::string& id) {
    for (const auto& message : fx_.memory_messages("dev-1")) {
      if (message.message_id == id) return message;
    }
    return ChatMessage{};
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    ASSERT_TRUE(test::eventually([&] { return !find(row.id).speed.has_value(); }));
    // A speed cleared by a wait counted from the first report could show up here as too early.
    EXPECT_GE(Clock::now() - last_report[row.id], kStalledAfter);
    const ChatMessage after = find(row.id);
    EXPECT_EQ(after.status, kStatusTransferring);
    // Only the speed goes away. Status and progress stay as last reported, so the transfer still
    // shows as running.
    EXPECT_EQ(after.progress, row.reports.back().first);
    // The row is polled because its save may come after the change in memory. A missing speed and
    // a speed of 0 both pass.
    ASSERT_TRUE(test::eventually([&] { return fx_.stored_message(row.id)->speed.value_or(0) == 0; }));
  }
  // Events that show the message running without a speed; a change's event follows its save in
  // the same step, so the last one may still be on its way.
  auto events_of = [&](const std::string& id, bool without_speed_only) {
    std::size_t n = 0;
    for (const auto& event : fx_.events().events()) {
      // With exceptions turned off, a payload that is not JSON gives a discarded value, which is
      // no object and is skipped. The payload null is skipped in the same way.
      const nlohmann::json message = nlohmann::json::parse(event.payload, nullptr, false);
      if (!message.is_object() || message.value("message_id", "") != id) continue;
      // The json is const, so operator[] needs the key to be there: the payload has to write a
      // missing speed as null instead of leaving the key out.
      const bool without_speed = message.value("status", "") == kStatusTransferring && message["speed"].is_null();
      // This reads as (!without_speed_only || without_speed) ? 1 : 0, so with the flag off each
      // event of this id counts.
      n += !without_speed_only || without_speed ? 1 : 0;
    }
    return n;
  };
  for (const Row& row : rows) {
    // The reports of these rows all carry a speed, so the one event without a speed is the one
    // that cleared it.
    EXPECT_TRUE(test::eventually([&] { return events_of(row.id, true) == 1; })) << row.id;
  }
  EXPECT_EQ(events_of("no-speed", true), 1u) << "its own report alone";
  EXPECT_EQ(events_of("paused", false), 2u) << "its report and its pause alone";
  EXPECT_EQ(find("paused").status, kStatusPaused);
  EXPECT_EQ(find("no-speed").progress, 30.0f);
}

TEST_F(MessageStore, AFailedSaveIsReportedWhileMemoryAndEventStay) {
  fx_.put_in_memory(make_message("x", "dev-1", "pending"));
  // Makes each save fail from here on, so the status change meets the failure after the message is
  // already in memory.
  fx_.store().fail_upsert_chat_message = true;
  fx_.run(set_transfer_status(fx_.context(), "dev-1", "x", "transferring", std::nullopt));
  EXPECT_EQ(only("dev-1").status, "transferring");
  EXPECT_EQ(fx_.events().count("chat-message-updated"), 1u);
  EXPECT_TRUE(fx_.console().wait_for_err("Failed to persist chat message x: " + std::string(test::kInjectedFailure)));
}

// A change whose save comes after a later change's is dropped; it is reported stored only when the
// later one was stored, since a caller that needs its change in the row (a name saved before a
// file takes it) must not go on when neither is there.
TEST_F(MessageStore, ASaveDroppedBehindALaterChangeIsReportedStoredOnlyWhenThatOneWas) {
  for (bool later_stored : {false, true}) {
    SCOPED_TRACE(later_stored ? "later change stored" : "later change not stored");
    const std::string id = later_stored ? "dropped-after-saved" : "dropped-after-failed";
    ChatMessage earlier = make_message(id, "dev", "transferring");
    earlier.file_path = "/in/report.bin";
    ChatMessage later = earlier;
    later.progress = 50.0f;
    // The numbers are taken in this order, which is what makes first the earlier change, although
    // it is saved second below.
    const MessageChange first{earlier, next_change_number()};
    const MessageChange second{later, next_change_number()};

    fx_.store().fail_upsert_chat_message = !later_stored;
    EXPECT_EQ(save_now(fx_.context(), second).has_value(), later_stored);
    // The fault is lifted before the earlier change is saved, so a failure reported for it can
    // only come from the later one not being stored.
    fx_.store().fail_upsert_chat_message = false;
    const Status dropped = save_now(fx_.context(), first);
    EXPECT_EQ(dropped.has_value(), later_stored) << (dropped ? "" : dropped.error().text);

    auto stored = fx_.stored_message(id);
    EXPECT_EQ(stored.has_value(), later_stored) << "the dropped change is never written";
    if (stored) {
      // Progress 50 belongs to the later change, so the dropped save did not write over it.
      EXPECT_EQ(stored->progress, std::optional<float>(50.0f));
    }
  }
}

// Copies of the messages go back to the store as the history is read; a copy taken before a
// change whose save came first never writes over that change (a received file's name, saved
// before the file takes it, would be lost for a restart to find). A copy taken after it does.
TEST_F(MessageStore, AWriteBackOfCopiesTakenBeforeASavedChangeKeepsThatChange) {
  fx_.put_in_memory(make_message("named", "dev", "transferring"));
  auto take = [&] {
    // co_spawn runs the coroutine on the runtime's executor and get() blocks until it is done, so
    // the copies are complete on return.
    std::future<TakenCopies> copies = boost::asio::co_spawn(
        fx_.runtime().executor(), take_device_messages(fx_.context().device_messages, "dev"), boost::asio::use_future);
    return copies.get();
  };
  // Taken before the file has a path. These copies are the stale ones that must not win below.
  const TakenCopies before = take();
  ASSERT_EQ(before.copies.size(), 1u);

  std::optional<MessageChange> naming;
  // The closure is a temporary that lives to the end of this full expression. Its captures stay
  // valid because run finishes the coroutine before it returns.
  fx_.run([&]() -> boost::asio::awaitable<void> {
    auto access = co_await fx_.context().device_messages->write();
    ChatMessage* message = (*access)["dev"].find("named");
    message->file_path = "/in/report.bin";
    // The number is taken while write access is still held, so no other change can come between
    // the edit and its number.
    naming = MessageChange{*message, next_change_number()};
  }());
  ASSERT_TRUE(save_now(fx_.context(), *naming));

  // The write-back reports success even though its copy of "named" is passed over: a stale copy is
  // not an error. The value in before.taken has to be the one that came with these copies.
  ASSERT_TRUE(write_back_messages(*fx_.context().save_order, fx_.database(), before.copies, before.taken));
  EXPECT_EQ(fx_.stored_message("named")->file_path, std::optional<std::string>("/in/report.bin"));

  // A later copy goes back, with what changed since.
  fx_.run([&]() -> boost::asio::awaitable<void> {
    // This change is not saved by itself, so the stored 70 below can only have come through the
    // write-back.
    auto access = co_await fx_.context().device_messages->write();
    (*access)["dev"].find("named")->progress = 70.0f;
    (void)next_change_number();
  }());
  const TakenCopies after = take();
  ASSERT_TRUE(write_back_messages(*fx_.context().save_order, fx_.database(), after.copies, after.taken));
  EXPECT_EQ(fx_.stored_message("named")->progress, std::optional<float>(70.0f));
  EXPECT_EQ(fx_.stored_message("named")->file_path, std::optional<std::string>("/in/report.bin"));
}

// The save of an earlier change is held back on its way to the database until the later change
// has been made in memory and its own save has started.
TEST_F(MessageStore, TheLastSavedRowAndEventCarryTheLatestChangeWhenSavesRace) {
  using Change = std::function<boost::asio::awaitable<void>(TransferTaskContext, std::string)>;
  struct Row {
    const char* name;
    Change first;
    Change second;
    const char* expected;
  };
  const Row rows[] = {
      {"progress, then completed",
       [](TransferTaskContext c, std::string id) { return update_transfer_progress(c, "dev", id, 40.0f, 9); },
       [](TransferTaskContext c, std::string id) { return set_transfer_status(c, "dev", id, "completed", {}); },
       "completed"},
      {"paused, then failed",
       [](TransferTaskContext c, std::string id) { return set_transfer_status(c, "dev", id, "paused", {}); },
       [](TransferTaskContext c, std::string id) { return set_transfer_status(c, "dev", id, "failed", "x"); },
       "failed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = std::string("race-") + row.name;
    fx_.put_in_memory(make_message(id, "dev", "transferring"));
    // A promise can be fulfilled only once, so each row needs a new one.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> saves{0};
    // Only the first save of this id waits: fetch_add returns 0 for it and 1 or more for later
    // ones. The hook refers to id and saves of this round, so it is removed before they go out of
    // scope.
    fx_.store().before_upsert = [&, released](const ChatMessage& message) {
      if (message.message_id == id && saves.fetch_add(1) == 0) released.wait();
    };
    auto executor = fx_.runtime().executor();
    std::future<void> first = boost::asio::co_spawn(executor, row.first(fx_.context(), id), boost::asio::use_future);
    // The first change has to be inside its save before the second one starts, or the two could
    // run in plain order and test nothing.
    ASSERT_TRUE(test::eventually([&] { return saves.load() == 1; }));
    std::future<void> second = boost::asio::co_spawn(executor, row.second(fx_.context(), id), boost::asio::use_future);
    // The second change shows in memory while the first save is still held, so a change does not
    // wait for an earlier save.
    ASSERT_TRUE(test::eventually([&] { return fx_.memory_messages("dev").back().status == row.expected; }));
    release.set_value();
    first.get();
    second.get();
    fx_.store().before_upsert = nullptr;

    auto stored = fx_.stored_message(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, row.expected);
    std::string last_event;
    for (const auto& event : fx_.events().events()) {
      // Keeps overwriting, so the last matching event remains. The closing quote in the pattern
      // stops a longer id from matching.
      if (event.payload.find("\"message_id\":\"" + id + "\"") != std::string::npos) last_event = event.payload;
    }
    EXPECT_NE(last_event.find(std::string("\"status\":\"") + row.expected + "\""), std::string::npos) << last_event;
  }
}

}  // namespace
}  // namespace skiff
