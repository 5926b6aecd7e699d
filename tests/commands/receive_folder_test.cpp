// What the receive folder holds when a peer's files arrive while the user removes their records
// or moves the receive folder: a peer is played with raw requests written from the wire format,
// the user with the window's commands.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "command_fixture.h"
#include "db/chat_messages.h"
#include "models/settings.h"
#include "support/file_bytes.h"
#include "support/receive_requests.h"

namespace skiff {
namespace {

using test::kComplete;
using test::kNotComplete;

namespace fs = std::filesystem;
using test::WireManifest;

// The names a partial download keeps beside the received files.
bool is_side_file(const fs::path& path) {
  const std::string name = path.filename().string();
  return name.ends_with(".part") || name.ends_with(".chunks.bin") || name.ends_with(".chunks.json");
}

class ReceiveFolder : public test::CommandTest {
 protected:
  test::RawResponse send(const std::string& request) {
    test::RawTcpClient client;
    EXPECT_TRUE(client.connect(server_port()));
    EXPECT_TRUE(client.send(request));
    auto response = client.read_response();
    EXPECT_TRUE(response.has_value());
    return response.value_or(test::RawResponse{});
  }
  test::RawResponse send_chunk(const WireManifest& m, const std::string& content, std::uint64_t index) {
    return send(test::chunk_request(m, index, test::chunk_of(content, m, index)));
  }

  // A file of three chunks from "peer-a", probed and its first chunk received.
  WireManifest started(const std::string& id, const std::string& content) {
    WireManifest m = test::manifest_for(content, content.size() / 3 + 1, id, id + ".bin");
    EXPECT_EQ(send(test::probe_request(m)).status, 200u);
    EXPECT_EQ(send_chunk(m, content, 0).body, kNotComplete);
    return m;
  }
  // A file of one chunk from "peer-a", received whole.
  fs::path completed(const std::string& id, const std::string& content) {
    WireManifest m = test::manifest_for(content, content.size(), id, id + ".bin");
    EXPECT_EQ(send(test::probe_request(m)).status, 200u);
    EXPECT_EQ(send_chunk(m, content, 0).body, kComplete);
    return live_download_dir() / (id + ".bin");
  }

  void move_receive_folder(const fs::path& folder) {
    Settings settings = stored_settings();
    settings.download_path = folder.string();
    ASSERT_TRUE(call("update_settings", R"({"settings":)" + settings_to_json(settings) + "}").ok);
    ASSERT_EQ(live_download_dir(), folder);
  }

  static std::vector<std::string> side_files(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      if (is_side_file(entry.path())) names.push_back(entry.path().filename().string());
    }
    return names;
  }
};

struct RemovalCase {
  const char* command;
  const char* args;
};

void PrintTo(const RemovalCase& c, std::ostream* out) {
  *out << c.command;
}

class RemovedRecords : public ReceiveFolder, public testing::WithParamInterface<RemovalCase> {};

// The sender gave up after one chunk (as every unfinished incoming file reads after a restart);
// removing its record takes its partial data along, and a completed file stays as it was.
TEST_P(RemovedRecords, TakeThePartialDataOfUnfinishedFilesAndLeaveCompletedFiles) {
  const RemovalCase& c = GetParam();
  const std::string content = test::pattern(3000, 5);
  const fs::path kept = completed("done-1", test::pattern(700, 6));
  WireManifest m = started("half-1", content);
  ASSERT_EQ(send(test::status_push_request(m.message_id, "failed", "peer-a")).body, "ok");
  ASSERT_FALSE(side_files(live_download_dir()).empty());

  std::string args = c.args;
  ASSERT_TRUE(call(c.command, args).ok) << c.command;

  EXPECT_TRUE(side_files(live_download_dir()).empty()) << c.command;
  EXPECT_EQ(test::read_file(kept), test::pattern(700, 6)) << c.command;
}

INSTANTIATE_TEST_SUITE_P(EachRemoval, RemovedRecords,
                         testing::Values(RemovalCase{"delete_message", R"({"messageId":"half-1"})"},
                                         RemovalCase{"clear_history", R"({"deviceId":"peer-a"})"},
                                         RemovalCase{"clear_all_history", "{}"},
                                         RemovalCase{"delete_device", R"({"deviceId":"peer-a"})"}),
                         [](const testing::TestParamInfo<RemovalCase>& param) {
                           std::string name = param.param.command;
                           name.erase(std::remove(name.begin(), name.end(), '_'), name.end());
                           return name;
                         });

// A file under way when the folder changes finishes where it was started, a file started after
// the change goes to the new folder, and a cancel finds a file's side files wherever it began.
TEST_F(ReceiveFolder, AFileFinishesInTheFolderItWasStartedIn) {
  const fs::path first = live_download_dir();
  const fs::path second = dir_ / "moved-here";
  const std::string content = test::pattern(3000, 7);
  const std::string other = test::pattern(3000, 8);
  WireManifest m = started("move-1", content);
  WireManifest canceled = started("move-2", other);
  ASSERT_EQ(send_chunk(m, content, 1).body, kNotComplete);

  move_receive_folder(second);

  EXPECT_EQ(send_chunk(m, content, 2).body, kComplete);
  EXPECT_EQ(test::read_file(first / "move-1.bin"), content);
  EXPECT_FALSE(fs::exists(second / "move-1.bin"));
  auto stored = get_chat_message(*state_->database, "move-1");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->file_path, (first / "move-1.bin").string());

  ASSERT_TRUE(call("cancel_transfer", R"({"messageId":"move-2"})").ok);
  EXPECT_TRUE(side_files(first).empty());
  EXPECT_TRUE(side_files(second).empty());

  const fs::path arrived = completed("move-3", other);
  EXPECT_EQ(arrived, second / "move-3.bin");
  EXPECT_EQ(test::read_file(arrived), other);
}

// A file whose record is removed after the folder changed loses its partial data from the folder
// it was started in.
TEST_F(ReceiveFolder, ARemovedRecordFindsItsSideFilesInTheFolderItWasStartedIn) {
  const fs::path first = live_download_dir();
  WireManifest m = started("left-1", test::pattern(3000, 9));
  ASSERT_EQ(send(test::status_push_request(m.message_id, "failed", "peer-a")).body, "ok");
  move_receive_folder(dir_ / "elsewhere");

  ASSERT_TRUE(call("delete_message", R"({"messageId":"left-1"})").ok);
  EXPECT_TRUE(side_files(first).empty());
}

}  // namespace
}  // namespace skiff
