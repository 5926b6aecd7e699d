/*
 * Runs send_files on a live engine against a scripted receiver and checks which messages come out,
 * under which ids and names, and which bytes arrive. The fixture starts the engine, adds the
 * receiver's port as the live device "peer" and parses the answer, an array of pairs of message id
 * and file id. Tests look those ids up in the engine's store and in the receiver. Transfers go on
 * after the command has answered, so final statuses are polled with eventually. The last test
 * calls collect_send_files directly on temporary folders, without engine or receiver.
 */
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "state_fixture.h"
#include "commands/send_commands.h"
#include "support/eventually.h"
#include "support/scripted_receiver.h"
#include "transfer/send/file_facts.h"

namespace skiff::test {
namespace {

using namespace skiff::commands;
using nlohmann::json;
namespace fs = std::filesystem;

// Parent folders are created first, so tests can name nested paths at once. The stream is a
// temporary that closes at the end of its statement, so the bytes are written out before a send
// reads them.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

class SendCommands : public ::testing::Test {
 protected:
  SendCommands() {
    // Both members exist before this body runs, so the receiver's port is already known when the
    // peer is added.
    f_.engine().start_on_free_port();
    f_.add_live(CommandFixture::peer("peer", receiver_.port()));
  }
  // A refused command is recorded as a test failure with its error text and gives null JSON. Its
  // size is 0, so a size assertion in the caller stops before a pair is indexed.
  json sent(std::vector<std::string> paths, std::optional<std::vector<std::string>> prepared = std::nullopt) {
    Result<commands::Answer> result = f_.run(send_files(f_.state(), "peer", std::move(paths), std::move(prepared)));
    EXPECT_TRUE(result) << (result ? "" : result.error().text);
    return result ? json::parse(*result) : json();
  }
  std::vector<std::string> sent_names(const json& pairs) {
    std::vector<std::string> names;
    for (const auto& pair : pairs) names.push_back(f_.engine().stored_message(pair[0])->file_name);
    return names;
  }
  fs::path root() { return f_.engine().dir() / "outbox"; }

  CommandFixture f_;
  ScriptedReceiver receiver_;
};

TEST_F(SendCommands, FoldersExpandInByteOrderWithoutLinks) {
  // Byte order puts "A.txt" (0x41) before the folder "a" (0x61), and that before "b.txt" (0x62).
  // The folder is expanded at its own place in the order, so z.txt lands between the two files.
  write_file(root() / "b.txt", "b");
  write_file(root() / "A.txt", "A");
  write_file(root() / "a" / "z.txt", "z");
  // Followed links would add b.txt and z.txt a second time; the expected list has three names
  // only.
  fs::create_symlink(root() / "b.txt", root() / "link.txt");
  fs::create_directory_symlink(root() / "a", root() / "linked-folder");
  json pairs = sent({root().string()});
  EXPECT_EQ(sent_names(pairs), (std::vector<std::string>{"A.txt", "z.txt", "b.txt"}));
  for (const auto& pair : pairs) {
    const std::string id = pair[0];
    ASSERT_TRUE(eventually([&] { return f_.engine().stored_message(id)->status == kStatusCompleted; }))
        << id << " ended " << f_.engine().stored_message(id)->status << "; probes " << receiver_.probes().size()
        << ", chunks " << receiver_.chunk_order(id).size() << ", statuses " << receiver_.statuses(id).size();
  }
  EXPECT_EQ(receiver_.assembled(pairs[1][0]), "z");
  EXPECT_EQ(f_.engine().stored_message(pairs[1][0])->file_path, (root() / "a" / "z.txt").string());
}

// The command saves the conversation once its jobs are queued, from copies taken then: jobs
// that end in between (a receiver that holds each file already ends them at once) keep their
// final status in the store, not the copy's "pending" or "transferring".
TEST_F(SendCommands, JobsEndingWhileTheConversationIsSavedStayCompletedInTheStore) {
  receiver_.set_complete_from_start(true);
  // Forty files in three rounds give 120 jobs that may end between the copy and the save, as a
  // single file would seldom hit that gap.
  for (int i = 0; i < 40; ++i) write_file(root() / ("f" + std::to_string(i) + ".txt"), "x");
  for (int round = 0; round < 3; ++round) {
    json pairs = sent({root().string()});
    ASSERT_EQ(pairs.size(), 40u);
    for (const auto& pair : pairs) {
      const std::string id = pair[0];
      ASSERT_TRUE(eventually([&] { return f_.engine().stored_message(id)->status == kStatusCompleted; }))
          << "round " << round << ": " << id << " stored as " << f_.engine().stored_message(id)->status;
    }
  }
}

TEST_F(SendCommands, ANonUtf8NameIsSentFromItsRawBytes) {
  // 0xE9 opens a three-byte UTF-8 sequence, but a plain "." follows, so the name is not valid
  // UTF-8. The stored name shows U+FFFD in its place, while the file must still be opened by its
  // raw bytes.
  const fs::path odd = root() / "caf\xe9.bin";
  write_file(odd, "bytes");
  json pairs = sent({odd.string()});
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(f_.engine().stored_message(pairs[0][0])->file_name, "caf\uFFFD.bin");
  ASSERT_TRUE(eventually([&] { return f_.engine().stored_message(pairs[0][0])->status == kStatusCompleted; }));
  EXPECT_EQ(receiver_.assembled(pairs[0][0]), "bytes");
}

// The page only ever holds the name's shown form (U+FFFD for the bad byte), picked or dropped:
// the file it stands for is sent from its real bytes.
TEST_F(SendCommands, TheShownFormOfANonUtf8NameSendsTheRealFile) {
  // The folder name holds bad bytes as well as the file name, so the real path has to be found for
  // more than its last part. Nothing on disk bears the shown path literally.
  write_file(root() / "d\xe9j\xe0" / "caf\xe9.bin", "real bytes");
  const std::string shown = (root() / "d\uFFFDj\uFFFD" / "caf\uFFFD.bin").string();
  json pairs = sent({shown});
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(f_.engine().stored_message(pairs[0][0])->file_name, "caf\uFFFD.bin");
  ASSERT_TRUE(eventually([&] { return f_.engine().stored_message(pairs[0][0])->status == kStatusCompleted; }));
  EXPECT_EQ(receiver_.assembled(pairs[0][0]), "real bytes");
}

TEST_F(SendCommands, PreparedIdsAreTakenInOrderOnlyWhenFree) {
  write_file(root() / "1.txt", "1");
  write_file(root() / "2.txt", "2");
  write_file(root() / "3.txt", "3");
  const std::string gone = (root() / "gone.txt").string();
  // The missing path comes first and must not use up an id: 1.txt gets prepared-1, 2.txt gets
  // prepared-2, and 3.txt, with no id left, gets a fresh one.
  json pairs = sent({gone, (root() / "1.txt").string(), (root() / "2.txt").string(), (root() / "3.txt").string()},
                    std::vector<std::string>{"prepared-1", "prepared-2"});
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0][0], "prepared-1");
  EXPECT_EQ(pairs[1][0], "prepared-2");
  EXPECT_NE(pairs[2][0], "prepared-1");
  EXPECT_EQ(f_.engine().console().count_err("File not found: "), 0u);  // a path that names nothing is dropped

  // An id that names another device's message, a received one, or no usable id: a fresh id.
  f_.engine().store_message(make_message("taken", "elsewhere", kStatusCompleted, kDirectionReceive));
  // Neither id can be used, so both files go out under fresh ids with one console line for each
  // refusal, and the message stored as "taken" keeps its own device.
  json again = sent({(root() / "1.txt").string(), (root() / "2.txt").string()},
                    std::vector<std::string>{"taken", "bad id with blanks\n"});
  EXPECT_NE(again[0][0], "taken");
  EXPECT_NE(again[1][0], "bad id with blanks\n");
  EXPECT_EQ(f_.engine().stored_message("taken")->device_id, "elsewhere");
  EXPECT_EQ(f_.engine().console().count_err("Prepared message id not usable"), 2u);
}

TEST_F(SendCommands, TheSamePathTwiceGivesTwoMessagesWithOneFileId) {
  write_file(root() / "twice.txt", "twice");
  json pairs = sent({(root() / "twice.txt").string(), (root() / "twice.txt").string()});
  ASSERT_EQ(pairs.size(), 2u);
  // Each send is a message of its own, while the file id is the same for the same file.
  EXPECT_NE(pairs[0][0], pairs[1][0]);
  EXPECT_EQ(pairs[0][1], pairs[1][1]);
  EXPECT_EQ(sent({}), json::array());
}

TEST_F(SendCommands, AnOfflineDeviceFailsBeforeAnyPathIsRead) {
  // A path that names nothing would simply be dropped, so this error can come only from the check
  // on the device.
  Result<commands::Answer> result = f_.run(send_files(f_.state(), "stranger", {"/nonexistent"}, std::nullopt));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, kDeviceOffline);
}

TEST(CollectSendFiles, DeepNestingAndFoldersReachedTwiceAreSkippedWithOneLineEach) {
  TempDir dir;
  fs::path deep = dir.path() / "deep";
  // The loop adds kMaxSendFolderDepth + 2 levels, enough to put the file below the limit. Only
  // top.txt is collected, and the branch cut off gives one line.
  for (std::size_t i = 0; i <= kMaxSendFolderDepth + 1; ++i) deep /= "d";
  write_file(deep / "too-deep.txt", "x");
  write_file(dir / "deep" / "top.txt", "x");
  std::vector<std::string> lines;
  std::vector<std::string> files;
  collect_send_files(dir / "deep", files, [&lines](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(files, std::vector<std::string>{(dir / "deep" / "top.txt").string()});
  EXPECT_EQ(lines.size(), 1u);

  // A bind mount of a folder inside itself would otherwise be walked without end.
  write_file(dir / "loop" / "file.txt", "x");
  fs::create_directory(dir / "loop" / "again");
  // Mounting needs a privilege the test may lack. The skip comes after the depth checks above have
  // already run.
  if (::mount((dir / "loop").c_str(), (dir / "loop" / "again").c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "bind mounts need CAP_SYS_ADMIN";
  }
  // The first half left a path and a line in these lists, which would spoil the counts below.
  files.clear();
  lines.clear();
  collect_send_files(dir / "loop", files, [&lines](const std::string& line) { lines.push_back(line); });
  ::umount((dir / "loop" / "again").c_str());
  // While mounted, the same file is also visible as loop/again/file.txt; it must be collected
  // once.
  EXPECT_EQ(files, std::vector<std::string>{(dir / "loop" / "file.txt").string()});
  EXPECT_EQ(lines.size(), 1u);
}

}  // namespace
}  // namespace skiff::test
