#pragma once

// A scripted HTTP/1.1 peer on 127.0.0.1 for client tests. It reads each request head (and the
// body by its Content-Length unless the reply says not to), records it, and answers what the
// script says: a status and body, a stall, a dropped connection, a close after the answer.
// Threads and blocking sockets, so it runs beside any io_context of the test.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace skiff::test {

struct ScriptedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;
  int connection = 0;  // which accepted connection carried it, counting from 1
  std::chrono::steady_clock::time_point arrived;

  // The value of the first header of that name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
};

struct ScriptedReply {
  enum class Action {
    kAnswer,     // send the answer
    kStall,      // never answer; hold the connection until the server stops
    kDrop,       // close the connection without an answer
    kStallBody,  // send the head and `body`, but announce `body_length` bytes and stall
    kCutBody,    // send the head and `body`, but announce `body_length` bytes and close
    kTrickle,    // send the start of an answer head, then one more byte every `pace`, never ending it
    kShutSend,   // close only the sending half and hold the connection until the client goes
  };

  Action action = Action::kAnswer;
  unsigned status = 200;
  std::string body = "ok";
  std::vector<std::pair<std::string, std::string>> headers{};
  bool close = false;  // "Connection: close", then close after the answer
  // false: answer right after the head, then close after draining (queued replies only; the
  // script always sees the body).
  bool read_body = true;
  std::size_t body_length = 0;         // kStallBody, kCutBody: the Content-Length announced
  std::chrono::milliseconds delay{0};  // before answering
  std::chrono::microseconds pace{1000};  // kTrickle: between two bytes
};

class ScriptedHttpServer {
 public:
  using Script = std::function<ScriptedReply(const ScriptedRequest&)>;

  // Answers every request with `script`; the default answers 200 "ok".
  explicit ScriptedHttpServer(Script script = nullptr);
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  void set_script(Script script);
  // Replies used in turn for the next requests, before the script is asked.
  void queue_replies(std::vector<ScriptedReply> replies);

  std::vector<ScriptedRequest> requests() const;
  std::size_t request_count() const;
  int connections_accepted() const;
  // Connections accepted and not yet closed by either side.
  std::size_t open_connections() const;
  // Waits until at least `count` requests arrived; false at the deadline.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(60)) const;
  // Closes every open connection at once (as a peer restarting would), keeping the listener.
  void drop_connections();
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

}  // namespace skiff::test
