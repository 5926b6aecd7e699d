#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lab_peer.h"
#include "netns_lab.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

// Two test peers on two hosts of one bridge while the receiver's link at the bridge goes down
// and comes back fifty times, a few hundred milliseconds each, with health probes, texts both
// ways and a file transfer running across it: neither peer crashes (a probe's deadline once
// closed its stream beside its connect's completion), every text arrives, and the file arrives
// byte for byte.

namespace skiff::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kFlaps = 50;

class LinkFlapInNamespaces : public testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = netns_unavailable()) GTEST_SKIP() << *reason;
    lab_.emplace("skflap-" + std::to_string(getpid()), 2);
    ASSERT_TRUE(lab_->ok()) << lab_->error();
    a_ = std::make_unique<LabPeer>(lab_->host(0), data_ / "a", "peer-a");
    b_ = std::make_unique<LabPeer>(lab_->host(1), data_ / "b", "peer-b");
    ASSERT_TRUE(wait_started(*a_)) << a_->transcript(8);
    ASSERT_TRUE(wait_started(*b_)) << b_->transcript(8);
    ASSERT_TRUE(sees_online(*a_, "peer-b")) << a_->transcript(8);
    ASSERT_TRUE(sees_online(*b_, "peer-a")) << b_->transcript(8);
  }

  void set_upload_limit(LabPeer& peer, int mib_per_second) {
    auto settings = peer.call("get_settings");
    ASSERT_TRUE(settings);
    (*settings)["speed_limit"] = mib_per_second;
    std::string failure;
    ASSERT_EQ(peer.call("update_settings", {{"settings", *settings}}, &failure), json(nullptr)) << failure;
  }

  std::string send_text(LabPeer& from, const std::string& to, const std::string& text) {
    std::string failure;
    auto sent = from.call("send_text", {{"deviceId", to}, {"text", text}}, &failure);
    EXPECT_TRUE(sent && sent->is_string()) << failure;
    return sent && sent->is_string() ? sent->get<std::string>() : std::string();
  }

  // Both peers run and answer.
  void expect_both_alive() {
    for (LabPeer* peer : {a_.get(), b_.get()}) {
      EXPECT_FALSE(peer->process().wait_exit(0ms)) << "a peer ended:\n" << peer->transcript(20);
      EXPECT_TRUE(peer->call("get_settings")) << peer->transcript(20);
    }
  }

  std::optional<NetLab> lab_;
  test::TempDir data_{"skiff-e2e-flap"};
  std::unique_ptr<LabPeer> a_;
  std::unique_ptr<LabPeer> b_;
};

TEST_F(LinkFlapInNamespaces, FiftyDropsOfTheLinkDuringProbesTextsAndATransferCrashNothingAndLoseNothing) {
  // Slow enough that the transfer runs across the drops.
  set_upload_limit(*a_, 1);
  const std::string content = test::pattern(24 * 1024 * 1024, 51);
  test::write_file(data_ / "flap.bin", content);
  std::string failure;
  auto sent =
      a_->call("send_files", {{"deviceId", "peer-b"}, {"filePaths", json::array({(data_ / "flap.bin").string()})}},
               &failure, 120s);
  ASSERT_TRUE(sent && sent->size() == 1) << failure;
  const std::string file_id = (*sent)[0][0];

  // The drops and the pauses between them vary, so that they meet the probes' deadlines, the
  // connects and the chunks at every point of their way.
  std::vector<std::pair<std::string, std::string>> texts_to_b;
  std::vector<std::pair<std::string, std::string>> texts_to_a;
  for (int flap = 0; flap < kFlaps; ++flap) {
    const auto down = std::chrono::milliseconds(150 + (flap * 97) % 300);
    const auto up = std::chrono::milliseconds(150 + (flap * 61) % 300);
    ASSERT_TRUE(lab_->set_link_up(1, false)) << lab_->error();
    a_->post("refresh_devices_now");
    b_->post("refresh_devices_now");
    const std::string to_b = "flap " + std::to_string(flap) + " to B";
    texts_to_b.emplace_back(send_text(*a_, "peer-b", to_b), to_b);
    std::this_thread::sleep_for(down);  // the drop itself, not a wait for work
    ASSERT_TRUE(lab_->set_link_up(1, true)) << lab_->error();
    a_->post("get_devices");
    const std::string to_a = "flap " + std::to_string(flap) + " to A";
    texts_to_a.emplace_back(send_text(*b_, "peer-a", to_a), to_a);
    std::this_thread::sleep_for(up);  // the time the link stays in
  }
  expect_both_alive();

  // With the link back for good the transfer ends; when a chunk's request gave up behind the
  // drops and the transfer failed, the user's retry completes it.
  set_upload_limit(*a_, 0);
  for (int retry = 0; retry < 3; ++retry) {
    ASSERT_TRUE(poll_until(
        [&] {
          const std::string status = status_in(*a_, "peer-b", file_id);
          return status == "completed" || status == "failed";
        },
        240s))
        << a_->transcript(8);
    if (status_in(*a_, "peer-b", file_id) == "completed") break;
    ASSERT_EQ(a_->call("retry_transfer", {{"messageId", file_id}}, &failure), json(nullptr)) << failure;
  }
  EXPECT_TRUE(reaches_status(*a_, "peer-b", file_id, "completed", 120s)) << a_->transcript(8);
  EXPECT_TRUE(reaches_status(*b_, "peer-a", file_id, "completed", 120s)) << b_->transcript(8);
  EXPECT_EQ(test::read_file(data_ / "b" / "in" / "flap.bin"), content);

  // Texts sent while the link was out wait in the queue and go once it is back.
  for (const auto& [texts, sender, receiver, sender_id, receiver_id] :
       {std::tuple{&texts_to_b, a_.get(), b_.get(), "peer-a", "peer-b"},
        std::tuple{&texts_to_a, b_.get(), a_.get(), "peer-b", "peer-a"}}) {
    for (const auto& [id, text] : *texts) {
      EXPECT_TRUE(reaches_status(*sender, receiver_id, id, "completed", 120s)) << text << "\n" << sender->transcript(8);
      EXPECT_TRUE(reaches_status(*receiver, sender_id, id, "completed", 120s)) << text << "\n"
                                                                               << receiver->transcript(8);
      EXPECT_EQ(history(*receiver, sender_id)[id].value("file_name", ""), text);
    }
  }
  expect_both_alive();
}

}  // namespace
}  // namespace skiff::e2e
