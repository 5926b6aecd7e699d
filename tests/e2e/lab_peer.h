#pragma once

// A JSON-lines test peer of the namespace lab with its own id, folders and name, and what the
// end-to-end tests ask of peers through the window's commands: when it runs, whom it sees, and
// the statuses of its conversation with another peer.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "json_peer.h"

namespace skiff::e2e {

class LabPeer : public JsonPeer {
 public:
  // Data in `home`, received files in `home`/"in", the device id `id` and the name "Host " + id.
  LabPeer(const std::string& netns, const std::filesystem::path& home, const std::string& id);

  // The listed device with that id, if any.
  std::optional<nlohmann::json> listed(const std::string& cmd, const std::string& device_id);
};

// Whether the peer started its transfer server on the default port.
bool wait_started(LabPeer& peer);
bool sees_online(LabPeer& peer, const std::string& id);

// The conversation with `device_id` by message id.
std::map<std::string, nlohmann::json> history(LabPeer& peer, const std::string& device_id);
std::string status_in(LabPeer& peer, const std::string& device_id, const std::string& message_id);
bool reaches_status(LabPeer& peer, const std::string& device_id, const std::string& message_id,
                    const std::string& status, std::chrono::milliseconds limit = std::chrono::seconds(60));
// Every message of the one conversation is in the other's with the same status, and final.
void expect_histories_agree(LabPeer& a, const std::string& a_id, LabPeer& b, const std::string& b_id);

}  // namespace skiff::e2e
