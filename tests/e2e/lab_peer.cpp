/*
 * Starts a peer with its own folders and turns its command replies into values that tests can poll
 * or compare. `reaches_status` repeats `status_in`, which fetches the whole `history` anew each
 * time, so a check sees the peer's current state.
 */
#include "lab_peer.h"

#include <gtest/gtest.h>

namespace skiff::e2e {

using namespace std::chrono_literals;

LabPeer::LabPeer(const std::string& netns, const std::filesystem::path& home, const std::string& id)
    : JsonPeer(netns, SKIFF_PEER,
               {"--data-dir", home.string(), "--download-dir", (home / "in").string(), "--id", id, "--name",
                "Host " + id}) {}

// An error, a timeout or a reply that isn't an array gives none, just like an absent device, so
// pollers simply try again.
std::optional<nlohmann::json> LabPeer::listed(const std::string& cmd, const std::string& device_id) {
  auto list = call(cmd);
  if (!list || !list->is_array()) return std::nullopt;
  for (const auto& device : *list) {
    if (device.at("device_id") == device_id) return device;
  }
  return std::nullopt;
}

bool wait_started(LabPeer& peer) {
  // A process that never started fails here at once, without the 60 s wait. The line must match in
  // full, port included.
  return peer.process().started() &&
         peer.process()
             .wait_line([](const std::string& l) { return l == R"({"out":"HTTP transfer server started on port 7891"})"; },
                        60s)
             .has_value();
}

bool sees_online(LabPeer& peer, const std::string& id) {
  return poll_until([&] {
    auto seen = peer.listed("get_devices", id);
    return seen && seen->at("is_online") == true;
  }, 60s);
}

std::map<std::string, nlohmann::json> history(LabPeer& peer, const std::string& device_id) {
  std::map<std::string, nlohmann::json> out;
  auto list = peer.call("get_chat_history", {{"deviceId", device_id}});
  if (!list || !list->is_array()) return out;
  // If an id came twice, the later entry would replace the earlier.
  for (const auto& message : *list) out[message.at("message_id").get<std::string>()] = message;
  return out;
}

std::string status_in(LabPeer& peer, const std::string& device_id, const std::string& message_id) {
  auto messages = history(peer, device_id);
  auto found = messages.find(message_id);
  // A message not listed yet reads as "", so polling for a real status goes on until it appears.
  return found == messages.end() ? "" : found->second.at("status").get<std::string>();
}

bool reaches_status(LabPeer& peer, const std::string& device_id, const std::string& message_id,
                    const std::string& status, std::chrono::milliseconds limit) {
  return poll_until([&] { return status_in(peer, device_id, message_id) == status; }, limit);
}

void expect_histories_agree(LabPeer& a, const std::string& a_id, LabPeer& b, const std::string& b_id) {
  auto at_a = history(a, b_id);
  auto at_b = history(b, a_id);
  // Two empty histories would otherwise agree.
  EXPECT_FALSE(at_a.empty());
  EXPECT_EQ(at_a.size(), at_b.size());
  for (const auto& [id, message] : at_a) {
    // Equal sizes alone don't prove equal ids: {m1, m2} and {m1, m3} pass the size check and stop
    // here at m2. The assertion also guards the `at` calls below, which throw on a missing id.
    ASSERT_TRUE(at_b.contains(id)) << id;
    EXPECT_EQ(message.at("status"), at_b.at(id).at("status")) << id;
    const std::string status = message.at("status");
    EXPECT_TRUE(status == "completed" || status == "failed" || status == "canceled") << id << " " << status;
  }
}

}  // namespace skiff::e2e
