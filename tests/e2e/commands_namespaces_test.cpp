#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "json_peer.h"
#include "netns_lab.h"
#include "support/temp_dir.h"

// Two test peers in JSON-lines mode on two hosts of one bridge, driven only through the
// window's commands: each lists the other, a port change on one shows in the other's forced
// refresh, and a deleted device stays hidden while it keeps announcing until the forgotten
// devices are restored.

namespace skiff::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A JSON-lines peer of the lab with its own id, folders and name.
class LabPeer : public JsonPeer {
 public:
  LabPeer(const std::string& netns, const std::filesystem::path& home, const std::string& id)
      : JsonPeer(netns, SKIFF_PEER,
                 {"--data-dir", home.string(), "--download-dir", (home / "in").string(), "--id", id, "--name",
                  "Host " + id}) {}

  // The listed device with that id, if any.
  std::optional<nlohmann::json> listed(const std::string& cmd, const std::string& device_id) {
    auto list = call(cmd);
    if (!list || !list->is_array()) return std::nullopt;
    for (const auto& device : *list) {
      if (device.at("device_id") == device_id) return device;
    }
    return std::nullopt;
  }
};

bool poll_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(200ms);
  }
}

TEST(CommandsInNamespaces, ListPortChangeDeleteAndRestore) {
  if (auto reason = netns_unavailable()) GTEST_SKIP() << *reason;
  NetLab lab("skcmd-" + std::to_string(getpid()), 2);
  ASSERT_TRUE(lab.ok()) << lab.error();
  test::TempDir data;
  LabPeer a(lab.host(0), data / "a", "peer-a");
  LabPeer b(lab.host(1), data / "b", "peer-b");
  for (LabPeer* peer : {&a, &b}) {
    ASSERT_TRUE(peer->process().started());
    ASSERT_TRUE(peer->process().wait_line(
        [](const std::string& l) { return l == R"({"out":"Skiffdrop initialized successfully"})" ||
                                          l == R"({"out":"HTTP transfer server started on port 7891"})"; },
        10s))
        << peer->transcript();
  }

  // Each lists the other, online, at its address.
  EXPECT_TRUE(poll_until([&] {
    auto seen = a.listed("get_devices", "peer-b");
    return seen && seen->at("is_online") == true && seen->at("ip") == lab.address(1);
  }, 10s)) << a.transcript();
  EXPECT_TRUE(poll_until([&] {
    auto seen = b.listed("get_devices", "peer-a");
    return seen && seen->at("is_online") == true && seen->at("ip") == lab.address(0);
  }, 10s)) << b.transcript();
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
  }, 10s)) << a.transcript();

  // Deleted, B stays off A's list while it keeps announcing, until the restore.
  ASSERT_EQ(a.call("delete_device", {{"deviceId", "peer-b"}}, &error), nlohmann::json(nullptr)) << error;
  const auto hidden_since = Clock::now();
  while (Clock::now() - hidden_since < 3s) {
    EXPECT_FALSE(a.listed("get_devices", "peer-b")) << a.transcript();
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_EQ(a.call("restore_forgotten_devices"), nlohmann::json(nullptr));
  EXPECT_TRUE(poll_until([&] { return a.listed("get_devices", "peer-b").has_value(); }, 10s)) << a.transcript();

  // A refused command answers with its text.
  EXPECT_FALSE(a.call("toggle_favorite", {{"deviceId", "nobody"}}, &error));
  EXPECT_EQ(error, "Device not found");
}

}  // namespace
}  // namespace skiff::e2e
