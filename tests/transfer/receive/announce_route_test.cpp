/*
 * Sends file announcements to the receive server and checks what each leaves in memory, in the
 * store and among the events. The files of one announcement are taken in order: the first bad one
 * ends the request with status 500 and a reason in the body, and those before it stay registered.
 * A known id is renewed only while its message is an untouched pending one from the same sender.
 * Limits apply both to one announcement and to the files still waiting.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/history_page.h"
#include "support/receive_test_base.h"

namespace skiff {
namespace {

using test::announced_file_json;
using test::announcement_json;
using test::make_message;

const std::string kFileId(64, 'b');

// Numbers the message ids from 0, so files(3) gives msg-0 to msg-2. All share one file id, so the
// prefix is what keeps batches apart: the same prefix again would announce the same messages
// again.
std::vector<std::string> files(int count, const std::string& prefix = "msg-") {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(announced_file_json(prefix + std::to_string(i), kFileId, "f.txt"));
  return out;
}

using AnnounceRoute = test::ReceiveServerTest;

TEST_F(AnnounceRoute, RegistersEveryFileAsAPendingIncomingMessage) {
  auto response = send(test::announce_request(announcement_json("peer-a", files(3)), std::string("peer-a")));
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, "ok");
  auto memory = fx_.memory_messages("peer-a");
  ASSERT_EQ(memory.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(memory[i].message_id, "msg-" + std::to_string(i));
    EXPECT_EQ(memory[i].status, "pending");
    EXPECT_EQ(memory[i].direction, "receive");
    EXPECT_EQ(memory[i].progress, 0.0f);
    EXPECT_EQ(fx_.stored_message(memory[i].message_id)->status, "pending");
  }
  // One event for each message, but a single one for the device, however many files it announced.
  EXPECT_EQ(fx_.events().count("chat-message-updated"), 3u);
  EXPECT_EQ(fx_.events().count("devices-changed"), 1u);
}

// The count is judged before any file is registered: with 257 files not even the first is stored,
// unlike a bad file further down the list. An empty announcement is fine.
TEST_F(AnnounceRoute, AtMost256FilesPerAnnouncement) {
  EXPECT_EQ(send(test::announce_request(announcement_json("peer-a", files(256)))).body, "ok");
  auto refused = send(test::announce_request(announcement_json("peer-a", files(257, "other-"))));
  EXPECT_EQ(refused.status, 500u);
  EXPECT_EQ(refused.body, "Too many announced files");
  EXPECT_FALSE(fx_.stored_message("other-0").has_value());
  EXPECT_EQ(send(test::announce_request(announcement_json("peer-a", {}))).body, "ok");
}

// The sender id is the peer's own word: the bound holds for the id and for the host it comes
// from, whatever ids that host names.
TEST_F(AnnounceRoute, OneSenderAndOneHostKeepAtMost1024FilesWaiting) {
  // Four batches of 256 with ids "0-0" to "3-255" fill the bound of 1024 exactly.
  for (int batch = 0; batch < 4; ++batch) {
    auto accepted = send(test::announce_request(announcement_json("peer-a", files(256, std::to_string(batch) + "-"))));
    ASSERT_EQ(accepted.body, "ok");
  }
  // One file more than the sender may keep waiting: refused, the file before it stays.
  auto first = announced_file_json("0-0", kFileId, "again.txt");
  // "0-0" is already waiting, so announcing it again takes no new place and only renames it.
  // "new-0" would be the 1025th and is refused.
  auto refused = send(test::announce_request(
      announcement_json("peer-a", {first, announced_file_json("new-0", kFileId, "f.txt")})));
  EXPECT_EQ(refused.status, 500u);
  EXPECT_EQ(refused.body, "Too many pending announced files");
  EXPECT_EQ(fx_.stored_message("0-0")->file_name, "again.txt");
  EXPECT_FALSE(fx_.stored_message("new-0").has_value());
  // Another id from the same host is held to the same bound; another host is not held up.
  refused = send(test::announce_request(announcement_json("peer-b", files(1, "b-"))));
  EXPECT_EQ(refused.status, 500u);
  EXPECT_EQ(refused.body, "Too many pending announced files");
  EXPECT_TRUE(fx_.memory_messages("peer-b").empty());
  EXPECT_EQ(send(test::announce_request(announcement_json("peer-c", files(1, "c-"))), "127.0.0.2").body, "ok");
  // A file that has started no longer counts as waiting, for its sender or its host.
  ChatMessage started = fx_.memory_messages("peer-a").front();
  // Writing the copy back replaces the waiting message, which leaves 1023 waiting for the host.
  // The one file of peer-b then fills the place.
  started.status = "transferring";
  fx_.put_in_memory(started);
  EXPECT_EQ(send(test::announce_request(announcement_json("peer-b", files(1, "b-")))).body, "ok");
  started = fx_.memory_messages("peer-a")[1];
  // This one is still pending, but progress above 0 counts as started, so another place is free
  // for "new-0".
  started.progress = 3.0f;
  fx_.put_in_memory(started);
  EXPECT_EQ(send(test::announce_request(announcement_json("peer-a", files(1, "new-")))).body, "ok");
  // The list itself may grow past 1024, since the bound counts waiting files only: 1024 announced
  // at first and one more now, two of them started.
  EXPECT_EQ(fx_.memory_messages("peer-a").size(), 1025u);
}

// The empty name of msg-2 stops the loop: msg-1 before it is stored, and msg-3 after it is never
// reached although it is valid.
TEST_F(AnnounceRoute, AFailingFileKeepsTheFilesBeforeIt) {
  std::vector<std::string> list = files(2);
  list.push_back(announced_file_json("msg-2", kFileId, ""));
  list.push_back(announced_file_json("msg-3", kFileId, "after.txt"));
  auto response = send(test::announce_request(announcement_json("peer-a", list)));
  EXPECT_EQ(response.status, 500u);
  EXPECT_EQ(response.body, "Invalid announced file name");
  EXPECT_TRUE(fx_.stored_message("msg-1").has_value());
  EXPECT_FALSE(fx_.stored_message("msg-3").has_value());
}

TEST_F(AnnounceRoute, HugeAnnouncedSizesAreRefusedAndHistoryStillLoads) {
  // One such size fits a signed 64-bit integer, but two add up to 2^63, one more than its largest
  // value. That is why two files are used.
  constexpr std::uint64_t kHuge = 1ull << 62;
  auto response = send(
      test::announce_request(announcement_json("peer-a", {announced_file_json("big-0", kFileId, "a.bin", kHuge),
                                                          announced_file_json("big-1", kFileId, "b.bin", kHuge)})));
  EXPECT_EQ(response.status, 500u);
  EXPECT_EQ(response.body, "Invalid announced file size");
  EXPECT_FALSE(fx_.stored_message("big-0").has_value());

  // Rows that an older build accepted still leave the history page readable.
  for (const char* id : {"big-0", "big-1"}) {
    ChatMessage stored = make_message(id, "peer-a", "pending", "receive");
    stored.file_size = kHuge;
    fx_.store_message(stored);
  }
  auto page = query_history_page(fx_.database(), 0, 50, std::nullopt);
  ASSERT_TRUE(page) << page.error().text;
  // The sum has to come out exact: 2^63 still fits the unsigned type.
  EXPECT_EQ(page->total_size, 2 * kHuge);
  EXPECT_EQ(page->messages.size(), 2u);
}

TEST_F(AnnounceRoute, TheSenderComesFromTheBodyOrElseTheHeader) {
  // The body names no sender, so the header decides which device the file is filed under.
  EXPECT_EQ(send(test::announce_request(announcement_json("", files(1)), std::string("peer-h"))).body, "ok");
  EXPECT_EQ(fx_.memory_messages("peer-h").size(), 1u);
  EXPECT_EQ(fx_.stored_message("msg-0")->device_id, "peer-h");

  auto missing = send(test::announce_request(announcement_json("", files(1, "x-"))));
  EXPECT_EQ(missing.body, "Missing sender device id");
  auto invalid = send(test::announce_request(announcement_json("peer/../a", files(1, "y-"))));
  EXPECT_EQ(invalid.body, "Invalid sender device id");
  // Only peer-h is stored, so a request refused for its sender leaves no device behind.
  EXPECT_TRUE(fx_.stored_devices().size() == 1u);
}

// Four states meet one announcement: transferring, pending with progress 12, completed in the
// store only, and untouched pending. The request still answers ok, as a file that is passed over
// is no error.
TEST_F(AnnounceRoute, AStartedOrFinishedTransferIsLeftAsItIs) {
  ChatMessage running = make_message("msg-0", "peer-a", "transferring", "receive");
  ChatMessage started = make_message("msg-1", "peer-a", "pending", "receive");
  started.progress = 12.0f;
  fx_.put_in_memory(running);
  fx_.put_in_memory(started);
  fx_.store_message(make_message("msg-2", "peer-a", "completed", "receive"));
  ChatMessage untouched = make_message("msg-3", "peer-a", "pending", "receive");
  fx_.put_in_memory(untouched);

  EXPECT_EQ(send(test::announce_request(announcement_json("peer-a", files(4)))).body, "ok");
  auto memory = fx_.memory_messages("peer-a");
  // msg-2 is known from the store alone and is not brought into memory, so three messages remain.
  ASSERT_EQ(memory.size(), 3u);
  EXPECT_EQ(memory[0], running);
  EXPECT_EQ(memory[1], started);
  EXPECT_EQ(fx_.stored_message("msg-2")->status, "completed");
  // Only the untouched one is saved and announced again.
  EXPECT_EQ(fx_.events().count("chat-message-updated"), 1u);
  EXPECT_EQ(fx_.stored_message("msg-3")->file_name, "f.txt");
}

// An id is taken if its record is an outgoing message or belongs to another device. Accepting it
// would let one peer overwrite a record that is not its own.
TEST_F(AnnounceRoute, AnIdOfAnotherRecordIsRefusedAndTheRecordKept) {
  const std::vector<ChatMessage> existing = {
      make_message("msg-out", "peer-a", "completed", "send"),
      make_message("msg-theirs", "peer-b", "pending", "receive"),
  };
  for (const ChatMessage& record : existing) {
    SCOPED_TRACE(record.message_id);
    fx_.store_message(record);
    auto body = announcement_json("peer-a", {announced_file_json(record.message_id, kFileId, "new.txt")});
    auto response = send(test::announce_request(body));
    EXPECT_EQ(response.status, 500u);
    EXPECT_EQ(response.body, "Message id conflicts with an existing record");
    auto kept = fx_.stored_message(record.message_id);
    EXPECT_EQ(kept->device_id, record.device_id);
    EXPECT_EQ(kept->direction, record.direction);
    EXPECT_EQ(kept->file_name, record.file_name);
  }
  // Our own outgoing message held only in memory under the sender's list.
  fx_.put_in_memory(make_message("msg-live", "peer-a", "transferring", "send"));
  auto body = announcement_json("peer-a", {announced_file_json("msg-live", kFileId, "new.txt")});
  EXPECT_EQ(send(test::announce_request(body)).body, "Message id conflicts with an existing record");
  EXPECT_EQ(fx_.memory_messages("peer-a")[0].direction, "send");

  // If the store cannot be read, a conflict cannot be ruled out, so the file is refused instead of
  // being registered.
  fx_.store().fail_get_chat_message = true;
  auto unreadable = send(test::announce_request(announcement_json("peer-a", files(1, "z-"))));
  fx_.store().fail_get_chat_message = false;
  EXPECT_EQ(unreadable.body, "Failed to read stored message");
}

// A failed save does not refuse the file: the peer gets ok, the message is kept in memory and the
// failure goes to the console.
TEST_F(AnnounceRoute, AFailedSaveIsReportedButTheFileStaysRegistered) {
  fx_.store().fail_upsert_chat_message = true;
  EXPECT_EQ(send(test::announce_request(announcement_json("peer-a", files(1)))).body, "ok");
  fx_.store().fail_upsert_chat_message = false;
  EXPECT_EQ(fx_.memory_messages("peer-a").size(), 1u);
  EXPECT_TRUE(fx_.console().wait_for_err("Failed to persist chat message msg-0: "));
}

}  // namespace
}  // namespace skiff
