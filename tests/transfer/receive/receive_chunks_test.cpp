#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "db/settings_rows.h"
#include "support/db_test_util.h"
#include "support/eventually.h"
#include "support/receive_test_base.h"
#include "transfer/control/local_control.h"
#include "transfer/receive/chunk_receive.h"
#include "transfer/receive/receive_files.h"
#include "transfer/message_table.h"
#include "transfer/receive/receive_session.h"
#include "transfer/speed_meter.h"
#include "transfer/table_ops.h"

namespace skiff {
namespace {

using test::kComplete;
using test::kNotComplete;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChunkRequest;
using test::eventually;
using test::make_message;
using test::WireManifest;

class ReceiveChunks : public test::ReceiveServerTest {
 protected:
  // The first of three chunks from "peer-a", then its report "paused", which refuses the next.
  WireManifest paused_after_first_chunk(const std::string& content, const std::string& id, const std::string& name) {
    fx_.save_peer("peer-a");
    WireManifest m = test::manifest_for(content, 4, id, name);
    EXPECT_EQ(send_chunk(m, content, 0).body, kNotComplete);
    EXPECT_EQ(send(test::status_push_request(m.message_id, "paused", "peer-a")).body, "ok");
    EXPECT_EQ(send_chunk(m, content, 1).status, 409u);
    return m;
  }
  // Another report "paused" pauses nothing: the last two chunks complete the file.
  void expect_paused_report_ignored(const WireManifest& m, const std::string& content) {
    EXPECT_EQ(send(test::status_push_request(m.message_id, "paused", "peer-a")).body, "ok");
    EXPECT_FALSE(fx_.run(holds_id(fx_.manager()->paused_transfers, m.message_id)));
    EXPECT_NE(fx_.memory_messages("peer-a")[0].status, kStatusPaused);
    EXPECT_EQ(send_chunk(m, content, 1).body, kNotComplete);
    EXPECT_EQ(send_chunk(m, content, 2).body, kComplete);
  }

  // How many descriptors of this process are open on `path`.
  static int open_descriptors_on(const fs::path& path) {
    int count = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
      std::error_code link_ec;
      auto target = fs::read_symlink(entry.path(), link_ec);
      if (!link_ec && target == path) ++count;
    }
    return count;
  }

  static int open_descriptors_in(const fs::path& folder) {
    int count = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
      std::error_code link_ec;
      auto target = fs::read_symlink(entry.path(), link_ec);
      if (!link_ec && target.parent_path() == folder) ++count;
    }
    return count;
  }
};

TEST_F(ReceiveChunks, OutOfOrderAndRepeatedChunksAreCountedOnceAndPublishTheFile) {
  const std::string content = pattern(18);
  WireManifest m = test::manifest_for(content, 4, "msg-order", "order.bin");
  ASSERT_EQ(m.total_chunks, 5u);

  EXPECT_EQ(send_chunk(m, content, 3).body, kNotComplete);
  EXPECT_EQ(send_chunk(m, content, 0).body, kNotComplete);
  auto repeated = send_chunk(m, content, 3);
  EXPECT_EQ(repeated.status, 200u);
  EXPECT_EQ(repeated.body, kNotComplete);
  auto open = session("msg-order");
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->received_bytes.load(), 8u);
  EXPECT_EQ(open->received_chunks, (std::set<std::uint64_t>{0, 3}));
  // Bits 0 and 3 of the one bitmap byte.
  EXPECT_EQ(read_file(chunk_bitmap_path_for(dir(), m.file_id, m.message_id)), std::string(1, '\x09'));

  EXPECT_EQ(send_chunk(m, content, 4).body, kNotComplete);  // the short last chunk
  EXPECT_EQ(send_chunk(m, content, 1).body, kNotComplete);
  EXPECT_EQ(send_chunk(m, content, 2).body, kComplete);

  EXPECT_EQ(read_file(dir() / "order.bin"), content);
  EXPECT_EQ(folder_names(), std::vector<std::string>{"order.bin"});
  EXPECT_EQ(session("msg-order"), nullptr);
  auto stored = fx_.stored_message("msg-order");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->status, "completed");
  EXPECT_EQ(stored->direction, "receive");
  EXPECT_EQ(stored->device_id, "peer-a");
  EXPECT_EQ(stored->progress, 100.0f);
  EXPECT_EQ(stored->file_path, (dir() / "order.bin").string());
  auto memory = fx_.memory_messages("peer-a");
  ASSERT_EQ(memory.size(), 1u);
  EXPECT_EQ(memory[0].status, "completed");

  // A chunk after completion is answered complete without its body being used.
  EXPECT_EQ(send_chunk(m, content, 0).body, kComplete);
}

TEST_F(ReceiveChunks, AnEmptyFileCompletesWithItsOneEmptyChunk) {
  WireManifest m = test::manifest_for("", 1024, "msg-empty", "empty.txt");
  EXPECT_EQ(send_chunk(m, "", 0).body, kComplete);
  EXPECT_TRUE(fs::exists(dir() / "empty.txt"));
  EXPECT_EQ(fs::file_size(dir() / "empty.txt"), 0u);
}

// The state of an earlier run: the partial file with chunks 0 and 1, and their record either as
// a bitmap or as the chunk list of an earlier version; the files under the message's own names,
// or under the file id alone as earlier versions named them.
TEST_F(ReceiveChunks, ARestartWithSideFilesOnDiskResumesWithoutCountingHeldChunksAgain) {
  for (bool legacy_names : {false, true}) {
    for (bool old_list : {false, true}) {
      SCOPED_TRACE(std::string(old_list ? "chunk list" : "bitmap") + (legacy_names ? ", file id names" : ""));
      const std::string content = pattern(40, (old_list ? 7 : 8) + (legacy_names ? 2 : 0));
      const std::string id = std::string(old_list ? "msg-list" : "msg-bitmap") + (legacy_names ? "-legacy" : "");
      WireManifest m = test::manifest_for(content, 10, id, id + ".bin");
      const fs::path part = legacy_names ? legacy_part_file_path(dir(), m.file_id)
                                         : part_file_path_for(dir(), m.file_id, m.message_id);
      const fs::path list = legacy_names ? legacy_chunk_list_path(dir(), m.file_id)
                                         : chunk_list_path_for(dir(), m.file_id, m.message_id);
      const fs::path bitmap = legacy_names ? legacy_chunk_bitmap_path(dir(), m.file_id)
                                           : chunk_bitmap_path_for(dir(), m.file_id, m.message_id);
      std::string partial = content.substr(0, 20) + std::string(20, '\0');
      write_file(part, partial);
      if (old_list) {
        write_file(list, " [1, 0, 0, 17] ");
      } else {
        write_file(bitmap, std::string(1, '\x03'));
      }
      fx_.events().clear();

      EXPECT_EQ(send_chunk(m, content, 1).body, kNotComplete);
      auto open = session(id);
      ASSERT_NE(open, nullptr);
      EXPECT_EQ(open->received_bytes.load(), 20u);
      ASSERT_TRUE(fx_.events().wait_for("chat-message-updated", 1));
      EXPECT_NE(fx_.events().events()[0].payload.find("\"progress\":50.0"), std::string::npos)
          << fx_.events().events()[0].payload;
      EXPECT_EQ(read_file(chunk_bitmap_path_for(dir(), m.file_id, m.message_id)), std::string(1, '\x03'));

      EXPECT_EQ(send_chunk(m, content, 3).body, kNotComplete);
      EXPECT_EQ(send_chunk(m, content, 2).body, kComplete);
      EXPECT_EQ(read_file(dir() / (id + ".bin")), content);
      for (const fs::path& gone : {part, list, bitmap, part_file_path_for(dir(), m.file_id, m.message_id),
                                   chunk_bitmap_path_for(dir(), m.file_id, m.message_id),
                                   chunk_list_path_for(dir(), m.file_id, m.message_id)}) {
        EXPECT_FALSE(fs::exists(gone)) << gone;
      }
    }
  }
}

TEST_F(ReceiveChunks, AChecksumMismatchResetsTheFileAndAFreshUploadCompletesIt) {
  const std::string content = pattern(30, 3);
  WireManifest m = test::manifest_for(content, 10, "msg-sum", "sum.bin");
  EXPECT_EQ(send_chunk(m, content, 0).body, kNotComplete);
  std::string damaged = test::chunk_of(content, m, 1);
  damaged[4] = static_cast<char>(damaged[4] ^ 0x55);
  EXPECT_EQ(send(test::chunk_request(m, 1, damaged)).body, kNotComplete);
  auto mismatch = send_chunk(m, content, 2);
  EXPECT_EQ(mismatch.status, 500u);
  EXPECT_EQ(mismatch.body, "Received file checksum mismatch");
  EXPECT_EQ(read_file(chunk_bitmap_path_for(dir(), m.file_id, m.message_id)), std::string(1, '\0'));
  EXPECT_EQ(session("msg-sum")->received_bytes.load(), 0u);
  EXPECT_FALSE(fs::exists(dir() / "sum.bin"));

  // Even the last chunk alone no longer completes the file.
  EXPECT_EQ(send_chunk(m, content, 2).body, kNotComplete);
  EXPECT_EQ(send_chunk(m, content, 1).body, kNotComplete);
  EXPECT_EQ(send_chunk(m, content, 0).body, kComplete);
  EXPECT_EQ(read_file(dir() / "sum.bin"), content);
}

TEST_F(ReceiveChunks, AnUpperCaseChecksumMatchesAndAnEmptyOneSkipsHashing) {
  const std::string content = pattern(5, 4);
  WireManifest upper = test::manifest_for(content, 5, "msg-upper", "upper.bin");
  for (auto& c : upper.checksum) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(send_chunk(upper, content, 0).body, kComplete);
  WireManifest none = test::manifest_for(content, 5, "msg-none", "none.bin");
  none.checksum.clear();
  EXPECT_EQ(send_chunk(none, content, 0).body, kComplete);
  EXPECT_EQ(read_file(dir() / "upper.bin"), content);
  EXPECT_EQ(read_file(dir() / "none.bin"), content);
}

TEST_F(ReceiveChunks, FilesOfOneNameNeverReplaceEachOtherOrAnExistingFile) {
  write_file(dir() / "same.txt", "already here");
  const std::string first = pattern(12, 5);
  const std::string second = pattern(12, 6);
  WireManifest a = test::manifest_for(first, 12, "msg-same-a", "same.txt");
  WireManifest b = test::manifest_for(second, 12, "msg-same-b", "same.txt");
  // Both complete at the same moment, each on its own connection.
  std::thread other([&] { EXPECT_EQ(send_chunk(b, second, 0).body, kComplete); });
  EXPECT_EQ(send_chunk(a, first, 0).body, kComplete);
  other.join();
  EXPECT_EQ(read_file(dir() / "same.txt"), "already here");
  const std::string one = read_file(dir() / "same (1).txt");
  const std::string two = read_file(dir() / "same (2).txt");
  EXPECT_TRUE((one == first && two == second) || (one == second && two == first));
  EXPECT_EQ(folder_names().size(), 3u);
}

TEST_F(ReceiveChunks, HostileNamesLandInsideTheReceiveFolder) {
  std::string long_name;
  while (long_name.size() < 400) long_name += "\xE6\x96\x87";  // a three-byte character
  long_name += ".txt";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../../x", ".._.._x"},
      {"/etc/passwd", "_etc_passwd"},
      {"..", "file"},
      {"a\\..\\b", "a_.._b"},
      {"con.txt", "_con.txt"},
      {"NUL", "_NUL"},
      {"bell\x07tab\tnl\n.txt", "bell_tab_nl_.txt"},
  };
  int n = 0;
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    WireManifest m = test::manifest_for("x", 1, "msg-name-" + std::to_string(n++), name);
    EXPECT_EQ(send_chunk(m, "x", 0).body, kComplete);
    auto stored = fx_.stored_message(m.message_id);
    ASSERT_TRUE(stored && stored->file_path);
    EXPECT_EQ(fs::path(*stored->file_path), dir() / expected);
    EXPECT_EQ(stored->file_name, name);  // the record keeps the name as sent
  }
  WireManifest m = test::manifest_for("long", 4, "msg-name-long", long_name);
  EXPECT_EQ(send_chunk(m, "long", 0).body, kComplete);
  auto stored = fx_.stored_message(m.message_id);
  ASSERT_TRUE(stored && stored->file_path);
  const fs::path published(*stored->file_path);
  EXPECT_EQ(published.parent_path(), dir());
  EXPECT_LE(published.filename().string().size(), 255u);
  EXPECT_EQ(published.extension(), ".txt");
  EXPECT_EQ(read_file(published), "long");
  // Nothing arrived beside or above the receive folder.
  EXPECT_EQ(folder_names().size(), cases.size() + 1);
  EXPECT_FALSE(fs::exists(fx_.dir() / "x"));
  EXPECT_FALSE(fs::exists(fx_.dir().path().parent_path() / "x"));
}

// The manifest and chunk rules themselves are tested in tests/transfer/manifest_test.cpp; here
// the route applies them, and the head checks of its own, before it makes any file.
TEST_F(ReceiveChunks, ARefusedHeadIsAnsweredWithItsFailureAndMakesNoFile) {
  const std::string content = pattern(10, 9);
  WireManifest m = test::manifest_for(content, 4, "msg-index", "index.bin");
  WireManifest miscounted = m;
  miscounted.total_chunks = 4;
  const std::string encoded = test::base64url_unpadded(test::manifest_json(m));
  struct Case {
    const char* what;
    const WireManifest* manifest;
    ChunkRequest overrides;
    std::uint64_t index;
    std::string body;
    std::string answer;
    bool whole = true;  // false: the answer begins so
  };
  const std::vector<Case> cases = {
      {"a manifest check", &miscounted, {}, 0, "aaaa", "Invalid transfer chunk count"},
      {"an empty manifest header", &m, {std::string(""), std::nullopt, std::nullopt}, 0, "aaaa", "", false},
      {"a padded manifest header", &m, {encoded + "=", std::nullopt, std::nullopt}, 0, "aaaa", "Invalid symbol ",
       false},
      {"no chunk index", &m, {std::nullopt, std::string(""), std::nullopt}, 0, "aaaa", "Missing chunk index"},
      {"a chunk index that is no number", &m, {std::nullopt, std::string("x1"), std::nullopt}, 0, "aaaa",
       "invalid digit found in string"},
      {"an index past the end", &m, {}, 3, "aaaa", "Chunk index out of range"},
      {"the last chunk at full size", &m, {}, 2, "aaaa", "Chunk length mismatch"},
      {"a content length that is no number", &m, {std::nullopt, std::nullopt, std::string("4x")}, 0, "aaaa",
       "Invalid content length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto response = send(test::chunk_request(*c.manifest, c.index, c.body, c.overrides));
    EXPECT_EQ(response.status, 500u);
    if (c.whole) {
      EXPECT_EQ(response.body, c.answer);
    } else {
      EXPECT_EQ(response.body.rfind(c.answer, 0), 0u) << response.body;
    }
  }
  auto no_header = send("POST /chunk HTTP/1.1\r\nX-Chunk-Index: 0\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(no_header.status, 500u);
  EXPECT_EQ(no_header.body, "Missing manifest");
  EXPECT_TRUE(folder_names().empty());

  // "+2" is a number, and the last chunk's remainder is accepted.
  ChunkRequest plus;
  plus.index_header = "+2";
  EXPECT_EQ(send(test::chunk_request(m, 2, test::chunk_of(content, m, 2), plus)).body, kNotComplete);
}

TEST_F(ReceiveChunks, PausedAndCanceledTransfersAreRefusedWith409And410) {
  const std::string content = pattern(8, 10);
  WireManifest m = test::manifest_for(content, 4, "msg-pause", "pause.bin");
  EXPECT_EQ(send_chunk(m, content, 0).body, kNotComplete);

  fx_.run([](SharedIdSet set) -> boost::asio::awaitable<void> {
    auto access = co_await set->write();
    access->insert("msg-pause");
  }(fx_.manager()->paused_transfers));
  auto paused = send_chunk(m, content, 1);
  EXPECT_EQ(paused.status, 409u);
  EXPECT_EQ(paused.body, "Transfer Paused");
  EXPECT_EQ(paused.headers["connection"], "close");
  EXPECT_EQ(session("msg-pause")->received_chunks.size(), 1u);  // the chunk was not recorded

  fx_.run([](SharedIdSet set) -> boost::asio::awaitable<void> {
    auto access = co_await set->write();
    access->insert("msg-pause");
  }(fx_.manager()->canceled_transfers));
  auto canceled = send_chunk(m, content, 1);
  EXPECT_EQ(canceled.status, 410u);
  EXPECT_EQ(canceled.body, "Transfer Canceled");

  // A paused copy in the sender's message list refuses the chunk after its body.
  fx_.save_peer("peer-a");
  WireManifest other = test::manifest_for(content, 4, "msg-held", "held.bin");
  ChatMessage held = make_message("msg-held", "peer-a", "paused", "receive");
  held.file_id = other.file_id;
  held.file_size = other.file_size;
  fx_.put_in_memory(held);
  EXPECT_EQ(send_chunk(other, content, 0).status, 409u);
}

TEST_F(ReceiveChunks, StoredFinalStatesAnswerWithoutTakingTheChunk) {
  const std::string content = pattern(4, 11);
  WireManifest done = test::manifest_for(content, 4, "msg-done", "done.bin");
  fx_.store_message(make_message("msg-done", "peer-a", "completed", "receive"));
  EXPECT_EQ(send_chunk(done, content, 0).body, kComplete);
  for (const char* status : {"failed", "canceled"}) {
    WireManifest m = test::manifest_for(content, 4, std::string("msg-") + status, "x.bin");
    fx_.store_message(make_message(m.message_id, "peer-a", status, "receive"));
    auto response = send_chunk(m, content, 0);
    EXPECT_EQ(response.status, 410u) << status;
  }
  EXPECT_TRUE(folder_names().empty());
}

// A chunk sent again while its file was published got past its first look at the message (the
// copy in memory still showed the transfer under way) and opened side files after the
// publication took the session's; recording it, it finds the stored row completed.
TEST_F(ReceiveChunks, AChunkThatFindsItsFileCompletedWhenItRecordsLeavesNoSideFiles) {
  fx_.save_peer("peer-a");
  const std::string content = pattern(8, 3);
  WireManifest m = test::manifest_for(content, 4, "msg-late", "late.bin");
  ASSERT_EQ(m.total_chunks, 2u);
  ChatMessage row = make_message("msg-late", "peer-a", "completed", "receive");
  row.file_id = m.file_id;
  row.file_size = m.file_size;
  fx_.store_message(row);
  ChatMessage shown = row;
  shown.status = "transferring";
  fx_.run(upsert_memory_message(fx_.manager()->device_messages, "peer-a", shown));

  EXPECT_EQ(send_chunk(m, content, 1).body, kComplete);
  EXPECT_TRUE(folder_names().empty());
  EXPECT_EQ(session("msg-late"), nullptr);
}

TEST_F(ReceiveChunks, AChunkNeverTakesOverARecordThatIsNotThisSendersIncomingFile) {
  const std::string content = pattern(4, 12);
  const std::vector<ChatMessage> existing = {
      make_message("msg-out", "peer-a", "transferring", "send"),
      make_message("msg-other", "peer-b", "transferring", "receive"),
      make_message("msg-text", "peer-a", "completed", "receive", "text"),
  };
  for (const ChatMessage& record : existing) {
    SCOPED_TRACE(record.message_id);
    fx_.store_message(record);
    WireManifest m = test::manifest_for(content, 4, record.message_id, "taken.bin");
    auto response = send_chunk(m, content, 0);
    EXPECT_EQ(response.status, 500u);
    EXPECT_EQ(response.body, "Message id conflicts with an existing record");
    auto kept = fx_.stored_message(record.message_id);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->status, record.status);
    EXPECT_EQ(kept->direction, record.direction);
    EXPECT_EQ(kept->device_id, record.device_id);
    EXPECT_EQ(kept->file_name, record.file_name);
  }
  // A store that cannot answer cannot rule a conflict out.
  fx_.store().fail_get_chat_message = true;
  auto response = send_chunk(test::manifest_for(content, 4, "msg-unknown"), content, 0);
  fx_.store().fail_get_chat_message = false;
  EXPECT_EQ(response.status, 500u);
  EXPECT_EQ(response.body, "Failed to read stored message");
  EXPECT_TRUE(folder_names().empty());
}

TEST_F(ReceiveChunks, AFailedFolderFlushMovesTheFileBackAndTheNextChunkPublishesIt) {
  fx_.manager()->receive_janitor->sync_folder = [](const fs::path&) -> Status { return fail("Input/output error"); };
  const std::string content = pattern(8, 13);
  WireManifest m = test::manifest_for(content, 4, "msg-sync", "sync.bin");
  EXPECT_EQ(send_chunk(m, content, 0).body, kNotComplete);
  auto failed = send_chunk(m, content, 1);
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(failed.body, "Failed to sync received file directory");
  EXPECT_FALSE(fs::exists(dir() / "sync.bin"));
  EXPECT_EQ(read_file(part_file_path_for(dir(), m.file_id, m.message_id)), content);
  EXPECT_TRUE(fs::exists(chunk_bitmap_path_for(dir(), m.file_id, m.message_id)));
  EXPECT_NE(fx_.stored_message("msg-sync")->status, "completed");

  fx_.manager()->receive_janitor->sync_folder = &sync_directory;
  EXPECT_EQ(send_chunk(m, content, 0).body, kComplete);
  EXPECT_EQ(read_file(dir() / "sync.bin"), content);
}

// A file of one chunk keeps no bitmap: when its completion fails, only the partial file is left,
// the probe tells the sender that no chunk is held, and the chunk sent again publishes the file.
TEST_F(ReceiveChunks, AOneChunkFileKeepsNoBitmapAndItsChunkSentAgainPublishesIt) {
  fx_.manager()->receive_janitor->sync_folder = [](const fs::path&) -> Status { return fail("Input/output error"); };
  const std::string content = pattern(8, 21);
  WireManifest m = test::manifest_for(content, 16, "msg-one", "one.bin");
  ASSERT_EQ(m.total_chunks, 1u);
  EXPECT_EQ(send_chunk(m, content, 0).body, "Failed to sync received file directory");
  EXPECT_EQ(folder_names(), std::vector<std::string>{part_file_path_for(dir(), m.file_id, m.message_id).filename()});
  EXPECT_EQ(send(test::probe_request(m)).body, "{\"received_chunks\":[],\"complete\":false,\"announced\":true}");

  fx_.manager()->receive_janitor->sync_folder = &sync_directory;
  EXPECT_EQ(send_chunk(m, content, 0).body, kComplete);
  EXPECT_EQ(read_file(dir() / "one.bin"), content);
  EXPECT_EQ(folder_names(), std::vector<std::string>{"one.bin"});
  EXPECT_EQ(fx_.stored_message("msg-one")->status, "completed");
}

// The bitmap that an earlier version kept for a one-chunk file is still read: the probe names
// its chunk, the chunk sent again completes the file and the bitmap goes with the other side
// files; when that chunk fails its checksum, the bitmap goes at once, so that it no longer
// claims the chunk after a restart.
TEST_F(ReceiveChunks, AnEarlierVersionsBitmapOfAOneChunkFileIsReadAndDroppedOnAMismatch) {
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "whole");
    const std::string content = pattern(8, damaged ? 22 : 23);
    const std::string id = damaged ? "msg-old-damaged" : "msg-old";
    WireManifest m = test::manifest_for(content, 16, id, id + ".bin");
    const fs::path bitmap = chunk_bitmap_path_for(dir(), m.file_id, m.message_id);
    write_file(part_file_path_for(dir(), m.file_id, m.message_id), content);
    write_file(bitmap, std::string(1, '\x01'));
    EXPECT_EQ(send(test::probe_request(m)).body, "{\"received_chunks\":[0],\"complete\":false,\"announced\":true}");
    if (damaged) {
      std::string body = content;
      body[3] = static_cast<char>(body[3] ^ 0x55);
      auto mismatch = send(test::chunk_request(m, 0, body));
      EXPECT_EQ(mismatch.status, 500u);
      EXPECT_EQ(mismatch.body, "Received file checksum mismatch");
      EXPECT_FALSE(fs::exists(bitmap));
      EXPECT_EQ(send(test::probe_request(m)).body,
                "{\"received_chunks\":[],\"complete\":false,\"announced\":true}");
    }
    EXPECT_EQ(send_chunk(m, content, 0).body, kComplete);
    EXPECT_EQ(read_file(dir() / (id + ".bin")), content);
    EXPECT_FALSE(fs::exists(bitmap));
    EXPECT_FALSE(fs::exists(part_file_path_for(dir(), m.file_id, m.message_id)));
  }
}

// The sender's "paused" report that was on its way when the transfer was resumed arrives after
// the resume: it must not pause the transfer again (the sender, resumed, would meet refusals).
TEST_F(ReceiveChunks, APauseReportArrivingAfterTheResumeDoesNotPauseTheTransferAgain) {
  const std::string content = pattern(12, 16);
  WireManifest m = paused_after_first_chunk(content, "msg-straggler", "straggler.bin");

  EXPECT_EQ(send(test::control_request(m.message_id, "resume")).body, "ok");
  expect_paused_report_ignored(m, content);
  EXPECT_EQ(read_file(dir() / "straggler.bin"), content);
}

// This side resumed, but the resume has not reached the sender yet (here it never does: nothing
// listens at the peer's saved address), long past the window for stragglers: the sender still
// reports "paused" as it waits, and none of its reports may pause the transfer again.
TEST_F(ReceiveChunks, PauseReportsWhileThisSidesResumeIsOnItsWayDoNotPauseTheTransferAgain) {
  const std::string content = pattern(12, 17);
  WireManifest m = paused_after_first_chunk(content, "msg-late-resume", "late.bin");

  ASSERT_TRUE(fx_.run(apply_local_control(fx_.manager(), m.message_id, "resume")));
  // The window after the resume has passed.
  fx_.run([](TransferTaskContext context, std::string id) -> boost::asio::awaitable<void> {
    auto access = co_await context.resumed_at->write();
    (*access)[id] = std::chrono::steady_clock::now() - kResumeOutrunsPausedReports - std::chrono::seconds(1);
  }(fx_.context(), m.message_id));
  expect_paused_report_ignored(m, content);
  EXPECT_EQ(read_file(dir() / "late.bin"), content);
}

// The sender went quiet (it vanished): when the idle session closes, the message no longer shows
// a speed, and stays in the state from which the sender's next chunks go on.
TEST_F(ReceiveChunks, FirstChunksArrivingTogetherShareOneSessionPerMessage) {
  auto manifest_of = [](const std::string& id) {
    TransferManifest m;
    m.message_id = id;
    m.file_id = std::string(63, 'c') + id.back();
    m.file_name = id + ".bin";
    m.file_size = 8;
    m.chunk_size = 4;
    m.total_chunks = 2;
    m.sender_device_id = "peer-a";
    return m;
  };
  // Four first chunks of each of two messages ask for their session at once.
  std::vector<std::future<Result<SessionLease>>> asked;
  for (int round = 0; round < 4; ++round) {
    for (const std::string id : {"msg-s1", "msg-s2"}) {
      TransferManifest m = manifest_of(id);
      auto task = find_or_create_session(fx_.context(), id, m, receive_paths(dir(), m), dir());
      asked.push_back(boost::asio::co_spawn(fx_.runtime().executor(), std::move(task), boost::asio::use_future));
    }
  }
  std::map<std::string, std::set<ReceiveSession*>> sessions;
  for (std::size_t i = 0; i < asked.size(); ++i) {
    Result<SessionLease> lease = asked[i].get();
    ASSERT_TRUE(lease) << lease.error().text;
    sessions[i % 2 == 0 ? "msg-s1" : "msg-s2"].insert(lease->shared().get());
  }
  EXPECT_EQ(sessions["msg-s1"].size(), 1u);
  EXPECT_EQ(sessions["msg-s2"].size(), 1u);
  EXPECT_NE(*sessions["msg-s1"].begin(), *sessions["msg-s2"].begin());
  const std::size_t tabled = fx_.run([](TransferTaskContext context) -> boost::asio::awaitable<std::size_t> {
    auto access = co_await context.receive_sessions->read();
    co_return access->size();
  }(fx_.context()));
  EXPECT_EQ(tabled, 2u);
}

TEST_F(ReceiveChunks, IdleSessionsCloseTheirFilesShowTheTransferStalledAndReopenOnTheNextChunk) {
  auto& janitor = *fx_.manager()->receive_janitor;
  janitor.idle_close_ms = 50;
  janitor.sweep_interval_ms = 20;
  const std::string content = pattern(12, 14);
  WireManifest m = test::manifest_for(content, 4, "msg-idle", "idle.bin");
  const fs::path part = part_file_path_for(dir(), m.file_id, m.message_id);
  EXPECT_EQ(send_chunk(m, content, 0).body, kNotComplete);
  EXPECT_EQ(open_descriptors_on(part), 1);
  EXPECT_TRUE(eventually([&] { return session_count() == 0; }));
  EXPECT_EQ(open_descriptors_on(part), 0);
  EXPECT_EQ(open_descriptors_on(chunk_bitmap_path_for(dir(), m.file_id, m.message_id)), 0);
  ASSERT_TRUE(eventually([&] {
    auto memory = fx_.memory_messages("peer-a");
    return memory.size() == 1 && !memory[0].speed.has_value();
  }));
  EXPECT_EQ(fx_.memory_messages("peer-a")[0].status, kStatusTransferring);
  ASSERT_TRUE(eventually([&] { return fx_.stored_message("msg-idle")->speed.value_or(0) == 0; }));
  EXPECT_EQ(fx_.stored_message("msg-idle")->status, kStatusTransferring);
  EXPECT_GT(fx_.stored_message("msg-idle")->progress.value_or(0), 0.0f);

  EXPECT_EQ(send_chunk(m, content, 0).body, kNotComplete);  // held already: not counted again
  EXPECT_EQ(session("msg-idle")->received_bytes.load(), 4u);
  EXPECT_EQ(send_chunk(m, content, 2).body, kNotComplete);
  EXPECT_EQ(send_chunk(m, content, 1).body, kComplete);
  EXPECT_EQ(read_file(dir() / "idle.bin"), content);
}

TEST_F(ReceiveChunks, AnIncomingFileThatStopsMovingStopsShowingItsSpeed) {
  const std::string content = pattern(12, 16);
  WireManifest m = test::manifest_for(content, 4, "msg-stall", "stall.bin");
  EXPECT_EQ(send_chunk(m, content, 0).body, kNotComplete);
  // The meter measures over at least 250 ms, and a report goes out at most every 320 ms.
  std::this_thread::sleep_for(400ms);
  const auto last_chunk = std::chrono::steady_clock::now();
  EXPECT_EQ(send_chunk(m, content, 1).body, kNotComplete);
  auto memory = [&] { return fx_.memory_messages("peer-a").at(0); };
  // The chunk's end or the show of its bytes beside the reads, whichever takes the report turn.
  ASSERT_TRUE(eventually([&] { return memory().speed.value_or(0) > 0; }, 2500ms));

  ASSERT_TRUE(eventually([&] { return !memory().speed.has_value(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - last_chunk, kStalledAfter);
  EXPECT_EQ(memory().status, kStatusTransferring);
  ASSERT_TRUE(eventually([&] { return fx_.stored_message("msg-stall")->speed.value_or(0) == 0; }));
  EXPECT_EQ(send_chunk(m, content, 2).body, kComplete);
  EXPECT_EQ(read_file(dir() / "stall.bin"), content);
}

// The bytes of a chunk on its way show their speed while the count holds until the chunk ends;
// when they stop coming the speed goes within the stall time, when they move again it comes
// back, and the chunk then completes the file.
TEST_F(ReceiveChunks, AChunkInFlightShowsItsSpeedLosesItWhileStalledAndGetsItBackWhenBytesMove) {
  using Clock = std::chrono::steady_clock;
  const std::uint64_t chunk = 4'194'304;
  const std::string content = pattern(2 * chunk, 17);
  WireManifest m = test::manifest_for(content, chunk, "msg-flow", "flow.bin");
  ASSERT_EQ(send_chunk(m, content, 0).body, kNotComplete);
  auto memory = [&] { return fx_.memory_messages("peer-a").at(0); };
  const float held = memory().progress.value_or(0);
  ASSERT_GT(held, 0.0f);

  const std::string request = test::chunk_request(m, 1, test::chunk_of(content, m, 1));
  test::RawTcpClient client;
  ASSERT_TRUE(client.connect(port_));
  ASSERT_TRUE(client.send(request.substr(0, request.size() - chunk)));
  std::size_t sent = request.size() - chunk;
  // About 1 MB/s for `span`, never the last byte; answers whether a speed was shown meanwhile
  // while the progress held.
  auto trickle = [&](std::chrono::milliseconds span) {
    bool shown = false;
    for (const auto until = Clock::now() + span; Clock::now() < until;) {
      const std::size_t n = std::min<std::size_t>(32'768, request.size() - 1 - sent);
      EXPECT_TRUE(client.send(request.substr(sent, n)));
      sent += n;
      std::this_thread::sleep_for(30ms);
      const ChatMessage now = memory();
      shown = shown || (now.speed.value_or(0) > 0 && now.progress == held && now.status == kStatusTransferring);
    }
    return shown;
  };
  EXPECT_TRUE(trickle(1500ms)) << "the bytes in flight show their speed";

  const auto stopped = Clock::now();
  ASSERT_TRUE(eventually([&] { return memory().speed.value_or(0) == 0; }, kStalledAfter + 3s));
  EXPECT_LE(Clock::now() - stopped, kStalledAfter + 1s);
  EXPECT_EQ(memory().status, kStatusTransferring);
  EXPECT_EQ(memory().progress, held);

  EXPECT_TRUE(trickle(1500ms)) << "moving again, the bytes show their speed again";
  ASSERT_TRUE(client.send(request.substr(sent)));
  std::optional<test::RawResponse> answer = client.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, kComplete);
  EXPECT_EQ(read_file(dir() / "flow.bin"), content);
}

// The store held by another writer (a slow disk holds it the same way) while a chunk trickles
// in: its pieces still land in the partial file as they arrive; only the chunk's end waits for
// the store. Showing the bytes on their way waits for the store beside the reads, not in them.
TEST_F(ReceiveChunks, AChunkKeepsBeingReadWhileTheStoreIsHeld) {
  const std::uint64_t chunk = 1'048'576;
  const std::string content = pattern(2 * chunk, 19);
  WireManifest m = test::manifest_for(content, chunk, "msg-held", "held.bin");
  ASSERT_EQ(send_chunk(m, content, 0).body, kNotComplete);
  const std::string request = test::chunk_request(m, 1, test::chunk_of(content, m, 1));
  const std::size_t body_at = request.size() - chunk;
  const std::size_t pieces = 3 * kChunkPieceBytes;
  const fs::path part = part_file_path_for(dir(), m.file_id, m.message_id);
  auto pieces_written = [&] {
    const std::string held = read_file(part);
    return held.size() >= chunk + pieces && held.compare(chunk, pieces, content, chunk, pieces) == 0;
  };

  test::RawTcpClient client;
  ASSERT_TRUE(client.connect(port_));
  {
    test::WriterLock writer(fx_.dir() / "skiffdrop.db");
    ASSERT_TRUE(client.send(request.substr(0, body_at)));
    // About 1 MB/s: several report periods while the pieces arrive.
    for (std::size_t sent = 0; sent < pieces;) {
      const std::size_t n = std::min<std::size_t>(32'768, pieces - sent);
      ASSERT_TRUE(client.send(request.substr(body_at + sent, n)));
      sent += n;
      std::this_thread::sleep_for(30ms);
    }
    // Well within the store's busy time-out (5 s), which a read waiting for it would take.
    EXPECT_TRUE(eventually(pieces_written, 3s)) << "the pieces sent wait behind the store";
  }
  ASSERT_TRUE(client.send(request.substr(body_at + pieces)));
  std::optional<test::RawResponse> answer = client.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, kComplete);
  EXPECT_EQ(read_file(dir() / "held.bin"), content);
}

// A small file arrives within the first report period of its bytes: it shows its end alone, with
// no report of the bytes on their way, each of which would cost a read and a save of its row.
TEST_F(ReceiveChunks, ASmallFileShowsItsEndAloneWithoutAReportOfItsBytesOnTheWay) {
  const std::string content = pattern(4096, 18);
  WireManifest m = test::manifest_for(content, 4096, "msg-small", "small.bin");
  ASSERT_EQ(send(test::probe_request(m)).status, 200u);
  ASSERT_EQ(fx_.memory_messages("peer-a").at(0).status, kStatusPending);
  fx_.events().clear();
  EXPECT_EQ(send_chunk(m, content, 0).body, kComplete);
  std::vector<std::string> shown;
  for (const auto& event : fx_.events().events()) {
    if (event.payload.find("\"msg-small\"") != std::string::npos) shown.push_back(event.payload);
  }
  ASSERT_EQ(shown.size(), 1u) << testing::PrintToString(shown);
  EXPECT_NE(shown[0].find("\"status\":\"completed\""), std::string::npos) << shown[0];
}

TEST_F(ReceiveChunks, InventedMessageIdsCannotHoldMoreThanTheOpenSessionLimit) {
  fx_.manager()->receive_janitor->max_open_sessions = 3;
  const std::string content = pattern(8, 15);
  for (int i = 0; i < 12; ++i) {
    WireManifest m = test::manifest_for(content, 4, "msg-invented-" + std::to_string(i), "x.bin");
    ASSERT_EQ(send_chunk(m, content, 0).body, kNotComplete);
  }
  EXPECT_LE(session_count(), 3u);
  EXPECT_LE(open_descriptors_in(dir()), 6);
  // A session that was dropped resumes from its side files.
  WireManifest first = test::manifest_for(content, 4, "msg-invented-0", "x.bin");
  EXPECT_EQ(send_chunk(first, content, 1).body, kComplete);
  EXPECT_EQ(read_file(dir() / "x.bin"), content);
}

TEST_F(ReceiveChunks, TheOpenFileLimitIsRaisedToTheHardLimit) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
  }
  EXPECT_GT(limit.rlim_cur, 1024u);
}

TEST_F(ReceiveChunks, ProgressUpdatesAreThrottledAndTheCompletingOneAlwaysGoesOut) {
  const std::string content = pattern(20, 16);
  WireManifest m = test::manifest_for(content, 1, "msg-throttle", "throttle.bin");
  fx_.events().clear();
  for (std::uint64_t i = 0; i < m.total_chunks; ++i) ASSERT_EQ(send_chunk(m, content, i).status, 200u);
  // Twenty chunks sent back to back: the first and the completing update, and few in between.
  const std::size_t updates = fx_.events().count("chat-message-updated");
  EXPECT_GE(updates, 2u);
  EXPECT_LT(updates, 20u);
  auto events = fx_.events().events();
  EXPECT_NE(events.back().payload.find("\"status\":\"completed\""), std::string::npos);
  EXPECT_NE(events.front().payload.find("\"status\":\"transferring\""), std::string::npos);
}

class GalleryCopy : public test::ReceiveServerTest {
 protected:
  void SetUp() override {
    saved_home_ = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
    saved_config_ =
        std::getenv("XDG_CONFIG_HOME") ? std::optional<std::string>(std::getenv("XDG_CONFIG_HOME")) : std::nullopt;
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / "no-config").c_str(), 1);
  }
  void TearDown() override {
    restore("HOME", saved_home_);
    restore("XDG_CONFIG_HOME", saved_config_);
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  void gallery_setting(bool on) {
    auto settings = load_settings(fx_.database());
    ASSERT_TRUE(settings.has_value());
    settings->auto_save_images_to_gallery = on;
    ASSERT_TRUE(save_settings(fx_.database(), *settings).has_value());
  }

  fs::path home_ = fx_.dir() / "home";
  std::optional<std::string> saved_home_;
  std::optional<std::string> saved_config_;
};

TEST_F(GalleryCopy, OnlyImagesAreCopiedAndOnlyWhenTheSettingIsOn) {
  const fs::path gallery = home_ / "Pictures" / "Skiffdrop";
  gallery_setting(true);
  int n = 0;
  for (const char* type : {"image", "video", "Image"}) {
    WireManifest m = test::manifest_for("pixels", 6, "msg-gallery-" + std::to_string(n++), "photo.jpg");
    m.file_type = type;
    EXPECT_EQ(send_chunk(m, "pixels", 0).body, kComplete);
  }
  EXPECT_EQ(read_file(gallery / "photo.jpg"), "pixels");
  EXPECT_EQ(std::distance(fs::directory_iterator(gallery), fs::directory_iterator()), 1);
  // A name taken in the gallery gets the next free form there.
  WireManifest again = test::manifest_for("pixels", 6, "msg-gallery-again", "photo.jpg");
  again.file_type = "image";
  EXPECT_EQ(send_chunk(again, "pixels", 0).body, kComplete);
  EXPECT_TRUE(fs::exists(gallery / "photo (1).jpg"));

  gallery_setting(false);
  WireManifest off = test::manifest_for("pixels", 6, "msg-gallery-off", "other.jpg");
  off.file_type = "image";
  EXPECT_EQ(send_chunk(off, "pixels", 0).body, kComplete);
  EXPECT_FALSE(fs::exists(gallery / "other.jpg"));
  EXPECT_TRUE(fs::exists(dir() / "other.jpg"));
}

TEST_F(GalleryCopy, AMissingPicturesFolderStillPublishesTheFile) {
  gallery_setting(true);
  ::unsetenv("HOME");
  WireManifest m = test::manifest_for("pixels", 6, "msg-no-pictures", "photo.png");
  m.file_type = "image";
  EXPECT_EQ(send_chunk(m, "pixels", 0).body, kComplete);
  EXPECT_TRUE(fs::exists(dir() / "photo.png"));
  EXPECT_TRUE(fx_.console().wait_for_err("Failed to save image copy to gallery: Gallery directory is unavailable"));
}

}  // namespace
}  // namespace skiff
