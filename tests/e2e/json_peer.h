#pragma once

// A test peer in JSON-lines mode inside a namespace, driven through the window's commands.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "netns_lab.h"

namespace skiff::e2e {

class JsonPeer {
 public:
  // `args` without "--json-lines", which is added.
  JsonPeer(const std::string& netns, const std::string& program, std::vector<std::string> args);

  // One command and its answer: the line's "ok" value, or none (the "error" text in `error`).
  std::optional<nlohmann::json> call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object(),
                                     std::string* error = nullptr,
                                     std::chrono::milliseconds limit = std::chrono::seconds(60));

  // One command whose answer nobody waits for.
  void post(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());

  // The payload of the first "chat-message-updated" of `message_id` with `status`, looking at
  // the output lines from index `from` on.
  std::optional<nlohmann::json> wait_status(const std::string& message_id, const std::string& status,
                                            std::chrono::milliseconds limit, std::size_t from = 0);

  PeerProcess& process() { return process_; }
  // The last `count` output lines, indented, for failure messages.
  std::string transcript(std::size_t count = 30) const;

 private:
  PeerProcess process_;
  int next_id_ = 0;
};

}  // namespace skiff::e2e
