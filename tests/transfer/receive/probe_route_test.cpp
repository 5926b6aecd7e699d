#include <gtest/gtest.h>

#include <filesystem>

#include "support/receive_test_base.h"
#include "transfer/receive/receive_files.h"

namespace skiff {
namespace {

namespace fs = std::filesystem;
using test::make_message;
using test::WireManifest;

std::string probe_answer(const std::string& chunks) {
  return "{\"received_chunks\":[" + chunks + "],\"complete\":false,\"announced\":true}";
}

class ProbeRoute : public test::ReceiveServerTest {
 protected:
  WireManifest manifest(std::uint64_t total_chunks, std::string id = "msg-probe") {
    WireManifest m = test::manifest_for(std::string(total_chunks * 4, 'p'), 4, std::move(id), "probe.bin");
    return m;
  }
};

TEST_F(ProbeRoute, RegistersANewFileOnceAndAnswersNoChunksHeld) {
  WireManifest m = manifest(3);
  for (int i = 0; i < 2; ++i) {
    auto response = send(test::probe_request(m));
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body, probe_answer(""));
  }
  auto memory = fx_.memory_messages("peer-a");
  ASSERT_EQ(memory.size(), 1u);
  EXPECT_EQ(memory[0].status, "pending");
  EXPECT_EQ(memory[0].direction, "receive");
  EXPECT_EQ(memory[0].file_id, m.file_id);
  auto stored = fx_.stored_message("msg-probe");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->status, "pending");
  EXPECT_EQ(fx_.events().count("chat-message-updated"), 2u);
  // The sender is remembered; the probe opens no side file.
  auto devices = fx_.stored_devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].device_id, "peer-a");
  EXPECT_EQ(devices[0].device_name, "Sender Box");
  EXPECT_TRUE(folder_names().empty());
}

TEST_F(ProbeRoute, AnswersTheBitsOfTheBitmapBelowTheChunkCount) {
  // Chunks 0, 1 and 5: one byte of value 35.
  WireManifest six = manifest(6, "msg-six");
  write_file(chunk_bitmap_path_for(dir(), six.file_id, six.message_id), std::string(1, '\x23'));
  EXPECT_EQ(send(test::probe_request(six)).body, probe_answer("0,1,5"));

  WireManifest five = manifest(5, "msg-five");
  five.file_id = six.file_id;
  write_file(chunk_bitmap_path_for(dir(), five.file_id, five.message_id), std::string(1, '\x23'));
  EXPECT_EQ(send(test::probe_request(five)).body, probe_answer("0,1"));

  // A bitmap shorter than the chunk count holds the chunks of the bytes it has.
  WireManifest many = manifest(20, "msg-many");
  write_file(chunk_bitmap_path_for(dir(), many.file_id, many.message_id), std::string(1, '\x81'));
  EXPECT_EQ(send(test::probe_request(many)).body, probe_answer("0,7"));
}

// An earlier version kept the side files under the file id alone: the first message of that file
// to probe takes them over under its own names, and another message of the same file starts
// empty instead of sharing them.
TEST_F(ProbeRoute, SideFilesOfAnEarlierVersionGoToTheFirstMessageOfTheirFile) {
  WireManifest first = manifest(6, "msg-first");
  WireManifest second = manifest(6, "msg-second");
  second.file_id = first.file_id;
  write_file(legacy_part_file_path(dir(), first.file_id), std::string(6, 'p'));
  write_file(legacy_chunk_bitmap_path(dir(), first.file_id), std::string(1, '\x23'));
  EXPECT_EQ(send(test::probe_request(first)).body, probe_answer("0,1,5"));
  EXPECT_EQ(read_file(part_file_path_for(dir(), first.file_id, first.message_id)), std::string(6, 'p'));
  EXPECT_FALSE(fs::exists(legacy_part_file_path(dir(), first.file_id)));
  EXPECT_FALSE(fs::exists(legacy_chunk_bitmap_path(dir(), first.file_id)));
  EXPECT_EQ(send(test::probe_request(second)).body, probe_answer(""));
  EXPECT_EQ(send(test::probe_request(first)).body, probe_answer("0,1,5"));
}

TEST_F(ProbeRoute, ConvertsAnOldChunkListOnceAndLeavesTheList) {
  WireManifest m = manifest(4);
  const fs::path list = chunk_list_path_for(dir(), m.file_id, m.message_id);
  const fs::path bitmap = chunk_bitmap_path_for(dir(), m.file_id, m.message_id);
  write_file(list, "[3,1,1,99]");
  EXPECT_EQ(send(test::probe_request(m)).body, probe_answer("1,3"));
  EXPECT_EQ(read_file(bitmap), std::string(1, '\x0A'));
  EXPECT_TRUE(fs::exists(list));
  // With a bitmap in place the list is not looked at again.
  write_file(list, "[0]");
  EXPECT_EQ(send(test::probe_request(m)).body, probe_answer("1,3"));
}

TEST_F(ProbeRoute, ListsThatAreNotArraysOfIndexesCountAsEmpty) {
  int n = 0;
  for (const char* text : {"[1,", "{\"a\":1}", "[-1]", "[1.5]", "[\"1\"]", "", "[]"}) {
    SCOPED_TRACE(text);
    WireManifest m = manifest(4, "msg-list-" + std::to_string(n++));
    write_file(chunk_list_path_for(dir(), m.file_id, m.message_id), text);
    EXPECT_EQ(send(test::probe_request(m)).body, probe_answer(""));
    EXPECT_FALSE(fs::exists(chunk_bitmap_path_for(dir(), m.file_id, m.message_id)));
  }
  // A list that is not UTF-8 is a read failure.
  WireManifest bad = manifest(4, "msg-list-bad");
  write_file(chunk_list_path_for(dir(), bad.file_id, bad.message_id), "[1,\xFF]");
  auto response = send(test::probe_request(bad));
  EXPECT_EQ(response.status, 500u);
}

TEST_F(ProbeRoute, AFinishedMessageIsAnsweredButNeitherChangedNorAnnounced) {
  for (const char* status : {"completed", "failed", "canceled"}) {
    SCOPED_TRACE(status);
    WireManifest m = manifest(2, std::string("msg-") + status);
    ChatMessage done = make_message(m.message_id, "peer-a", status, "receive");
    fx_.store_message(done);
    fx_.events().clear();
    EXPECT_EQ(send(test::probe_request(m)).body, probe_answer(""));
    EXPECT_EQ(fx_.stored_message(m.message_id)->status, status);
    EXPECT_EQ(fx_.events().count("chat-message-updated"), 0u);
  }
  EXPECT_TRUE(fx_.memory_messages("peer-a").empty());
}

// A sender back under a new id at the address of the device it was saved as: saving it takes
// that device's conversation over, so the file it probes there again is its own, not a conflict.
TEST_F(ProbeRoute, AProbeUnderANewIdAtTheSameAddressFindsItsEarlierFileItsOwn) {
  fx_.save_peer("peer-old");
  fx_.store_message(make_message("msg-back", "peer-old", "failed", "receive"));
  WireManifest m = manifest(2, "msg-back");
  auto response = send(test::probe_request(m));
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, probe_answer(""));
  auto stored = fx_.stored_message("msg-back");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->device_id, "peer-a");
  EXPECT_EQ(stored->status, "failed") << "a failed file waits for a retry; the probe does not reopen it";
}

// The side files are read in the blocking step that saves the sender: a failure to read them
// still fails the probe, after the file was registered, and a refused registration still wins.
TEST_F(ProbeRoute, AnUnreadableBitmapFailsTheProbeOnlyAfterARegistrationThatPasses) {
  WireManifest m = manifest(2, "msg-unreadable");
  fs::create_directories(chunk_bitmap_path_for(dir(), m.file_id, m.message_id));
  auto unreadable = send(test::probe_request(m));
  EXPECT_EQ(unreadable.status, 500u);
  EXPECT_FALSE(unreadable.body.empty());
  EXPECT_NE(unreadable.body, probe_answer(""));
  auto stored = fx_.stored_message("msg-unreadable");
  ASSERT_TRUE(stored.has_value()) << "registered before the side files failed";
  EXPECT_EQ(stored->status, "pending");
  EXPECT_EQ(fx_.stored_devices().size(), 1u);

  fx_.store_message(make_message("msg-mine", "peer-a", "transferring", "send"));
  WireManifest mine = manifest(2, "msg-mine");
  mine.file_id = m.file_id;
  fs::create_directories(chunk_bitmap_path_for(dir(), mine.file_id, mine.message_id));
  EXPECT_EQ(send(test::probe_request(mine)).body, "Message id conflicts with an existing record");
}

TEST_F(ProbeRoute, RefusesBadManifestsAndSendersAndConflictingIds) {
  WireManifest no_sender = manifest(2);
  no_sender.sender_device_id.clear();
  auto missing = send(test::probe_request(no_sender, std::string("peer-header")));
  EXPECT_EQ(missing.status, 500u);
  EXPECT_EQ(missing.body, "Missing sender device id");

  WireManifest bad_sender = manifest(2);
  bad_sender.sender_device_id = "peer a";
  EXPECT_EQ(send(test::probe_request(bad_sender)).body, "Invalid sender device id");

  WireManifest bad_count = manifest(2);
  bad_count.total_chunks = 3;
  EXPECT_EQ(send(test::probe_request(bad_count)).body, "Invalid transfer chunk count");

  auto not_json = send(test::probe_request_with_body("{\"message_id\":1}", std::string("peer-a")));
  EXPECT_EQ(not_json.status, 500u);
  EXPECT_EQ(not_json.body.rfind("invalid type: ", 0), 0u) << not_json.body;

  ChatMessage outgoing = make_message("msg-mine", "peer-a", "transferring", "send");
  fx_.store_message(outgoing);
  auto conflict = send(test::probe_request(manifest(2, "msg-mine")));
  EXPECT_EQ(conflict.status, 500u);
  EXPECT_EQ(conflict.body, "Message id conflicts with an existing record");
  EXPECT_EQ(fx_.stored_message("msg-mine")->direction, "send");
  EXPECT_TRUE(fx_.memory_messages("peer-a").empty());
}

}  // namespace
}  // namespace skiff
