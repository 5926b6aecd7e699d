/*
 * Sends commands to a peer process as single JSON lines and picks the replies and events out of
 * its output. Requests carry an id from one shared counter, and `call` finds its answer by that
 * id, while `wait_status` watches for events by their content.
 */
#include "json_peer.h"

namespace skiff::e2e {

namespace {

std::vector<std::string> with_json_lines(std::vector<std::string> args) {
  args.push_back("--json-lines");
  return args;
}

}  // namespace

JsonPeer::JsonPeer(const std::string& netns, const std::string& program, std::vector<std::string> args)
    : process_(netns, program, with_json_lines(std::move(args))) {}

std::optional<nlohmann::json> JsonPeer::call(const std::string& cmd, const nlohmann::json& args, std::string* error,
                                             std::chrono::milliseconds limit) {
  const int id = ++next_id_;
  // Taken before sending, so an answer printed before the wait begins still falls inside the
  // searched range.
  const std::size_t from = process_.line_count();
  process_.send(nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
  // The closing comma keeps id 1 from matching the answer to id 10. The match needs "id" as the
  // answer's first key, with no spaces.
  const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
  auto line = process_.wait_line([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, limit, from);
  if (!line) {
    if (error) *error = "no answer";
    return std::nullopt;
  }
  auto answer = nlohmann::json::parse(*line, nullptr, false);
  if (answer.is_discarded()) return std::nullopt;
  if (answer.contains("ok")) return answer.at("ok");
  if (error) *error = answer.value("error", std::string("?"));
  return std::nullopt;
}

// Uses up an id too, so a late answer to it can't pass for a later call's.
void JsonPeer::post(const std::string& cmd, const nlohmann::json& args) {
  process_.send(nlohmann::json{{"id", ++next_id_}, {"cmd", cmd}, {"args", args}}.dump());
}

std::optional<nlohmann::json> JsonPeer::wait_status(const std::string& message_id, const std::string& status,
                                                    std::chrono::milliseconds limit, std::size_t from) {
  std::optional<nlohmann::json> found;
  process_.wait_line(
      [&](const std::string& l) {
        // Cheap text test that spares parsing unrelated lines; the parsed fields below decide.
        if (l.find("chat-message-updated") == std::string::npos || l.find(message_id) == std::string::npos) {
          return false;
        }
        auto event = nlohmann::json::parse(l, nullptr, false);
        if (event.is_discarded() || !event.contains("payload")) return false;
        const auto& payload = event.at("payload");
        if (payload.value("message_id", "") != message_id || payload.value("status", "") != status) return false;
        found = payload;
        return true;
      },
      limit, from);
  return found;
}

std::string JsonPeer::transcript(std::size_t count) const {
  std::string out;
  auto lines = process_.lines();
  // With 100 lines and `count` 30 this starts at 70; with 12 it starts at 0, as the unsigned
  // subtraction would wrap.
  for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
    out += "  " + lines[i].substr(0, 400) + "\n";
  }
  return out;
}

}  // namespace skiff::e2e
