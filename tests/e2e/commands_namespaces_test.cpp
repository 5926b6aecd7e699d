#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "lab_peer.h"
#include "netns_lab.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

// Two test peers in JSON-lines mode on two hosts of one bridge, driven only through the
// window's commands: each lists the other, a port change on one shows in the other's forced
// refresh, and a deleted device stays hidden while it keeps announcing until the forgotten
// devices are restored; texts go both ways and reach a peer that was stopped once it is back; a
// folder arrives byte for byte; pause, resume, cancel and retry from either side reach the other,
// and both histories agree on every end; a file under way finishes in the folder it was started in
// when the receiver moves its receive folder.

namespace skiff::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A fresh lab of two hosts with a peer on each, "peer-a" and "peer-b", whose folders lie under
// one temporary folder.
class CommandsInNamespaces : public testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = netns_unavailable()) GTEST_SKIP() << *reason;
    lab_.emplace("skcmd-" + std::to_string(getpid()), 2);
    ASSERT_TRUE(lab_->ok()) << lab_->error();
    a_ = start_peer(0);
    b_ = start_peer(1);
  }

  // The peer of host 0 ("peer-a") or host 1 ("peer-b").
  std::unique_ptr<LabPeer> start_peer(int host) {
    const std::string name = host == 0 ? "a" : "b";
    return std::make_unique<LabPeer>(lab_->host(host), data_ / name, "peer-" + name);
  }

  std::optional<NetLab> lab_;
  test::TempDir data_;
  std::unique_ptr<LabPeer> a_;
  std::unique_ptr<LabPeer> b_;
};

TEST_F(CommandsInNamespaces, ListPortChangeDeleteAndRestore) {
  LabPeer& a = *a_;
  LabPeer& b = *b_;
  for (LabPeer* peer : {&a, &b}) {
    ASSERT_TRUE(peer->process().started());
    ASSERT_TRUE(peer->process().wait_line(
        [](const std::string& l) { return l == R"({"out":"Skiffdrop initialized successfully"})" ||
                                          l == R"({"out":"HTTP transfer server started on port 7891"})"; },
        60s))
        << peer->transcript();
  }

  // Each lists the other, online, at its address.
  EXPECT_TRUE(poll_until([&] {
    auto seen = a.listed("get_devices", "peer-b");
    return seen && seen->at("is_online") == true && seen->at("ip") == lab_->address(1);
  }, 60s)) << a.transcript();
  EXPECT_TRUE(poll_until([&] {
    auto seen = b.listed("get_devices", "peer-a");
    return seen && seen->at("is_online") == true && seen->at("ip") == lab_->address(0);
  }, 60s)) << b.transcript();
  ASSERT_FALSE(HasFailure());

  // B moves its server; A's forced refresh shows the new port.
  auto settings = b.call("get_settings");
  ASSERT_TRUE(settings);
  (*settings)["transfer_port"] = 7999;
  std::string error;
  ASSERT_EQ(b.call("update_settings", {{"settings", *settings}}, &error), nlohmann::json(nullptr)) << error;
  EXPECT_EQ(b.call("get_device_presence_info")->at("port"), 7999);
  EXPECT_TRUE(poll_until([&] {
    auto seen = a.listed("refresh_devices_now", "peer-b");
    return seen && seen->at("port") == 7999 && seen->at("is_online") == true;
  }, 60s)) << a.transcript();

  // Deleted, B stays off A's list while it keeps announcing, until the restore.
  ASSERT_EQ(a.call("delete_device", {{"deviceId", "peer-b"}}, &error), nlohmann::json(nullptr)) << error;
  const auto hidden_since = Clock::now();
  while (Clock::now() - hidden_since < 3s) {
    EXPECT_FALSE(a.listed("get_devices", "peer-b")) << a.transcript();
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_EQ(a.call("restore_forgotten_devices"), nlohmann::json(nullptr));
  EXPECT_TRUE(poll_until([&] { return a.listed("get_devices", "peer-b").has_value(); }, 60s)) << a.transcript();

  // A refused command answers with its text.
  EXPECT_FALSE(a.call("toggle_favorite", {{"deviceId", "nobody"}}, &error));
  EXPECT_EQ(error, "Device not found");
}

TEST_F(CommandsInNamespaces, TextsBothWaysAndToAStoppedPeer) {
  LabPeer& a = *a_;
  std::unique_ptr<LabPeer>& b = b_;
  ASSERT_TRUE(wait_started(a)) << a.transcript();
  ASSERT_TRUE(wait_started(*b)) << b->transcript();
  ASSERT_TRUE(sees_online(a, "peer-b")) << a.transcript();
  ASSERT_TRUE(sees_online(*b, "peer-a")) << b->transcript();

  std::string error;
  auto answer = a.call("send_text", {{"deviceId", "peer-b"}, {"text", "  hello B\nsecond line"}}, &error);
  ASSERT_TRUE(answer && answer->is_string()) << error;
  const std::string to_b = *answer;
  answer = b->call("send_text", {{"deviceId", "peer-a"}, {"text", "hello A"}}, &error);
  ASSERT_TRUE(answer && answer->is_string()) << error;
  const std::string to_a = *answer;
  EXPECT_TRUE(reaches_status(a, "peer-b", to_b, "completed")) << a.transcript();
  EXPECT_TRUE(reaches_status(*b, "peer-a", to_b, "completed")) << b->transcript();
  EXPECT_TRUE(reaches_status(*b, "peer-a", to_a, "completed")) << b->transcript();
  EXPECT_TRUE(reaches_status(a, "peer-b", to_a, "completed")) << a.transcript();
  EXPECT_EQ(history(*b, "peer-a")[to_b].at("file_name"), "  hello B\nsecond line");
  EXPECT_EQ(history(a, "peer-b")[to_a].at("direction"), "receive");

  // B stops; a text to it waits as pending and arrives once B is back.
  b->process().signal(SIGTERM);
  ASSERT_TRUE(b->process().wait_exit(60s));
  b.reset();
  answer = a.call("send_text", {{"deviceId", "peer-b"}, {"text", "while you were away"}}, &error);
  ASSERT_TRUE(answer && answer->is_string()) << error;
  const std::string later = *answer;
  EXPECT_EQ(status_in(a, "peer-b", later), "pending");
  b = start_peer(1);
  ASSERT_TRUE(wait_started(*b)) << b->transcript();
  EXPECT_TRUE(reaches_status(a, "peer-b", later, "completed")) << a.transcript();
  EXPECT_TRUE(reaches_status(*b, "peer-a", later, "completed")) << b->transcript();
  EXPECT_EQ(history(*b, "peer-a")[later].at("file_name"), "while you were away");
  expect_histories_agree(a, "peer-a", *b, "peer-b");
}

TEST_F(CommandsInNamespaces, AFolderArrivesWholeAndControlFromEitherSideReachesTheOther) {
  LabPeer& a = *a_;
  LabPeer& b = *b_;
  ASSERT_TRUE(wait_started(a)) << a.transcript();
  ASSERT_TRUE(wait_started(b)) << b.transcript();
  ASSERT_TRUE(sees_online(a, "peer-b")) << a.transcript();
  ASSERT_TRUE(sees_online(b, "peer-a")) << b.transcript();

  // Empty, small, several chunks, and a nested folder.
  const std::vector<std::pair<std::string, std::size_t>> files = {
      {"empty.txt", 0}, {"small.txt", 17}, {"several-chunks.bin", 9'000'001}, {"inner/deeper/nested.bin", 1'048'577}};
  const fs::path folder = data_ / "outgoing";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs::path path = folder / files[i].first;
    fs::create_directories(path.parent_path());
    test::write_file(path, test::pattern(files[i].second, static_cast<unsigned>(i)));
  }
  std::string error;
  auto pairs = a.call("send_files", {{"deviceId", "peer-b"}, {"filePaths", nlohmann::json::array({folder.string()})}},
                      &error);
  ASSERT_TRUE(pairs) << error;
  ASSERT_EQ(pairs->size(), files.size());
  for (const auto& pair : *pairs) {
    const std::string id = pair[0];
    EXPECT_TRUE(reaches_status(a, "peer-b", id, "completed", 120s)) << a.transcript();
    EXPECT_TRUE(reaches_status(b, "peer-a", id, "completed")) << b.transcript();
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs::path received = data_ / "b" / "in" / fs::path(files[i].first).filename();
    EXPECT_EQ(test::read_file(received), test::pattern(files[i].second, static_cast<unsigned>(i))) << received;
  }

  // Files slow enough to act on: the sender's upload limit at 1 MiB/s while they start.
  auto settings = a.call("get_settings");
  ASSERT_TRUE(settings);
  auto limit_uploads = [&](int mib_per_second) {
    (*settings)["speed_limit"] = mib_per_second;
    std::string failure;
    EXPECT_EQ(a.call("update_settings", {{"settings", *settings}}, &failure), nlohmann::json(nullptr)) << failure;
  };
  // Sends a 40 MB file and answers its message id once the receiver shows it transferring.
  auto start_slow = [&](const std::string& name, unsigned seed) -> std::string {
    limit_uploads(1);
    test::write_file(data_ / name, test::pattern(40'000'000, seed));
    std::string failure;
    auto sent =
        a.call("send_files", {{"deviceId", "peer-b"}, {"filePaths", nlohmann::json::array({(data_ / name).string()})}},
               &failure);
    if (!sent || sent->size() != 1) {
      ADD_FAILURE() << "send_files: " << failure;
      return "";
    }
    const std::string id = (*sent)[0][0];
    EXPECT_TRUE(reaches_status(b, "peer-a", id, "transferring")) << b.transcript();
    return id;
  };
  struct Step {
    LabPeer* actor;
    const char* command;
    LabPeer* other;
    const char* other_sees;  // the device id the other keeps the conversation under
    const char* status;      // what the other side shows once the action reached it
  };
  auto run_steps = [&](const std::string& id, const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      const std::string side = step.actor == &a ? "the sender" : "the receiver";
      std::string failure;
      ASSERT_EQ(step.actor->call(step.command, {{"messageId", id}}, &failure), nlohmann::json(nullptr))
          << step.command << " from " << side << ": " << failure;
      EXPECT_TRUE(reaches_status(*step.other, step.other_sees, id, step.status))
          << step.command << " from " << side << "\n"
          << step.other->transcript();
    }
  };
  // Unlimited again, the retried transfer completes on both sides with the same bytes.
  auto retry_completes = [&](LabPeer& actor, const std::string& id, const std::string& name, unsigned seed) {
    limit_uploads(0);
    std::string failure;
    ASSERT_EQ(actor.call("retry_transfer", {{"messageId", id}}, &failure), nlohmann::json(nullptr)) << failure;
    EXPECT_TRUE(reaches_status(a, "peer-b", id, "completed", 120s)) << a.transcript();
    EXPECT_TRUE(reaches_status(b, "peer-a", id, "completed", 120s)) << b.transcript();
    EXPECT_EQ(test::read_file(data_ / "b" / "in" / name), test::pattern(40'000'000, seed));
  };

  const std::string first = start_slow("slow.bin", 99);
  ASSERT_FALSE(first.empty());
  run_steps(first, {{&b, "pause_transfer", &a, "peer-b", "paused"},
                    {&b, "resume_transfer", &a, "peer-b", "transferring"},
                    {&a, "pause_transfer", &b, "peer-a", "paused"},
                    {&a, "resume_transfer", &b, "peer-a", "transferring"},
                    {&a, "cancel_transfer", &b, "peer-a", "canceled"}});
  retry_completes(b, first, "slow.bin", 99);

  const std::string second = start_slow("second.bin", 7);
  ASSERT_FALSE(second.empty());
  run_steps(second, {{&b, "cancel_transfer", &a, "peer-b", "canceled"}});
  retry_completes(a, second, "second.bin", 7);

  expect_histories_agree(a, "peer-a", b, "peer-b");
}

// The receiver moves its receive folder while a file arrives: the file finishes whole in the folder
// it was started in, nothing of it stays behind in either folder, and the next file goes to the
// new folder.
TEST_F(CommandsInNamespaces, AFileUnderWayFinishesWhereItStartedWhenTheReceiveFolderMoves) {
  LabPeer& a = *a_;
  LabPeer& b = *b_;
  ASSERT_TRUE(wait_started(a)) << a.transcript();
  ASSERT_TRUE(wait_started(b)) << b.transcript();
  ASSERT_TRUE(sees_online(a, "peer-b")) << a.transcript();

  // Seven chunks of 4 MiB, three at a time, at 8 MiB/s: the receiver shows the file transferring
  // once its first three are recorded, about 1.5 s in; the last one starts some 1.5 s after that,
  // after the move.
  auto a_settings = a.call("get_settings");
  ASSERT_TRUE(a_settings);
  (*a_settings)["speed_limit"] = 8;
  std::string error;
  ASSERT_EQ(a.call("update_settings", {{"settings", *a_settings}}, &error), nlohmann::json(nullptr)) << error;
  const fs::path started_in = data_ / "b" / "in";
  const fs::path moved = data_ / "b" / "moved";
  const std::string content = test::pattern(29'000'000, 31);
  test::write_file(data_ / "moving.bin", content);
  auto sent = a.call("send_files", {{"deviceId", "peer-b"},
                                    {"filePaths", nlohmann::json::array({(data_ / "moving.bin").string()})}},
                     &error);
  ASSERT_TRUE(sent && sent->size() == 1) << error;
  const std::string id = (*sent)[0][0];
  ASSERT_TRUE(reaches_status(b, "peer-a", id, "transferring")) << b.transcript();

  auto b_settings = b.call("get_settings");
  ASSERT_TRUE(b_settings);
  (*b_settings)["download_path"] = moved.string();
  ASSERT_EQ(b.call("update_settings", {{"settings", *b_settings}}, &error), nlohmann::json(nullptr)) << error;
  EXPECT_EQ(b.call("get_settings")->at("download_path"), moved.string());

  EXPECT_TRUE(reaches_status(a, "peer-b", id, "completed", 120s)) << a.transcript();
  EXPECT_TRUE(reaches_status(b, "peer-a", id, "completed", 60s)) << b.transcript();
  EXPECT_EQ(test::read_file(started_in / "moving.bin"), content);
  EXPECT_EQ(history(b, "peer-a")[id].at("file_path"), (started_in / "moving.bin").string());
  for (const fs::path& folder : {started_in, moved}) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(name.ends_with(".part") || name.ends_with(".chunks.bin")) << entry.path();
    }
  }

  test::write_file(data_ / "after.bin", "after the move");
  auto after = a.call("send_files", {{"deviceId", "peer-b"},
                                     {"filePaths", nlohmann::json::array({(data_ / "after.bin").string()})}},
                      &error);
  ASSERT_TRUE(after && after->size() == 1) << error;
  EXPECT_TRUE(reaches_status(b, "peer-a", (*after)[0][0], "completed")) << b.transcript();
  EXPECT_EQ(test::read_file(moved / "after.bin"), "after the move");
}

}  // namespace
}  // namespace skiff::e2e
