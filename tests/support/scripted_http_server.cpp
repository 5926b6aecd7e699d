/*
 * Runs a small HTTP/1.1 server on loopback whose answers, delays and broken connections are chosen
 * by the test. An acceptor thread gives each connection a worker running serve(), which parses a
 * request, lets reply_for() record it and pick a reply, and then acts on that reply. Queued
 * replies go first, then the script, then a default reply. The threads share one State, and stop()
 * must wake and join them all before the listening socket is closed.
 */
#include "support/scripted_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <set>
#include <stdexcept>
#include <thread>

#include "util/http_status.h"
#include "util/text.h"

namespace skiff::test {

// Names compare without regard to ASCII case, and the first match wins when a header is repeated.
std::optional<std::string> ScriptedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ignore_ascii_case(key, name)) return value;
  }
  return std::nullopt;
}

// The mutex guards the members declared after it. `stopping` is atomic because polling loops read
// it without the lock, and listen_fd is set before the acceptor starts. `changed` signals both a
// new request and a stop, so waiters need a predicate.
struct ScriptedHttpServer::State {
  int listen_fd = -1;
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  Script script;
  std::deque<ScriptedReply> queued;
  std::vector<ScriptedRequest> requests;
  // Connections not yet closed. A descriptor is erased and closed under the mutex, so whoever
  // walks this set under the same lock never touches a number that has been reused.
  std::set<int> open_fds;
  std::vector<std::thread> workers;
  int accepted = 0;

  ScriptedReply reply_for(const ScriptedRequest& request) {
    std::unique_lock lock(mutex);
    // Recorded before a reply is chosen, so a test can see a request whose answer is still held
    // back.
    requests.push_back(request);
    changed.notify_all();
    if (!queued.empty()) {
      ScriptedReply reply = std::move(queued.front());
      queued.pop_front();
      return reply;
    }
    // The script runs on a copy and without the lock, so a slow one does not block other
    // connections and it may call the server's locking methods.
    Script current = script;
    lock.unlock();
    return current ? current(request) : ScriptedReply{};
  }

  // Waits until `fd` is readable or the server stops; false on stop or error.
  bool wait_readable(int fd) {
    while (!stopping.load()) {
      pollfd p{fd, POLLIN, 0};
      // The 50 ms slices bound how long a quiet socket takes to notice `stopping`.
      const int ready = ::poll(&p, 1, 50);
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return false;
    }
    return false;
  }

  void hold_until_stop() {
    // stop() sets the flag first and notifies under this mutex, so the wake-up cannot fall between
    // the check and the wait.
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return stopping.load(); });
  }

  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) {
        if (sent < 0 && errno == EINTR) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Stops sending and discards input until the client closes (or 2 s pass), so the client reads
  // the answer instead of a reset.
  void close_gracefully(int fd) {
    ::shutdown(fd, SHUT_WR);
    drain(fd, std::chrono::seconds(2));
  }

  // Discards input until the client closes, the server stops or `limit` passes.
  void drain(int fd, std::chrono::steady_clock::duration limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    char sink[65536];
    while (!stopping.load() && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      // A time-out leads back to the loop conditions, so a silent client cannot outlast the limit
      // by more than about one slice.
      if (::poll(&p, 1, 50) <= 0) continue;
      if (::recv(fd, sink, sizeof sink, 0) <= 0) break;
    }
  }

  // Until the client goes or the server stops: a head that never ends, a byte at a time.
  void trickle(int fd, std::chrono::microseconds pace) {
    if (!send_all(fd, "HTTP/1.1 200 OK\r\nX-Slow: ")) return;
    while (!stopping.load() && send_all(fd, "a")) std::this_thread::sleep_for(pace);
  }

  // Serves requests on one connection until a reply, the client or a stop ends it. Bytes read
  // beyond one request stay in `buffer` for the next. It never closes `fd`; the worker that called
  // it does.
  void serve(int fd, int connection) {
    std::string buffer;
    char chunk[65536];
    auto fill = [&]() -> bool {
      if (!wait_readable(fd)) return false;
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(got));
      return true;
    };
    for (;;) {
      std::size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) return;
      }
      ScriptedRequest request;
      request.connection = connection;
      // Taken when the head is complete, before the body is read.
      request.arrived = std::chrono::steady_clock::now();
      const std::string head = buffer.substr(0, end);
      buffer.erase(0, end + 4);
      // line_end marks the CRLF before the next header line. For "GET /a HTTP/1.1" followed by
      // "Host: x", the spaces are at 3 and 6, the target is the two characters from 4, and the
      // header starts at 17. The head was cut before its blank line, so the last search gives npos
      // and ends the loop.
      std::size_t line_end = head.find("\r\n");
      const std::string start = head.substr(0, line_end);
      const std::size_t space1 = start.find(' ');
      const std::size_t space2 = start.find(' ', space1 + 1);
      request.method = start.substr(0, space1);
      request.target = start.substr(space1 + 1, space2 - space1 - 1);
      while (line_end != std::string::npos) {
        const std::size_t next = head.find("\r\n", line_end + 2);
        const std::string line =
            head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
          request.headers.emplace_back(line.substr(0, colon),
                                       std::string(trim_ascii_whitespace(std::string_view(line).substr(colon + 1))));
        }
        line_end = next;
      }
      std::size_t length = 0;
      if (auto value = request.header("content-length")) length = std::stoull(*value);

      // Only a queued reply can refuse to read the body; the script always sees the body.
      bool read_body = true;
      {
        std::lock_guard lock(mutex);
        // Only looks at the front; reply_for() takes it off the queue later.
        if (!queued.empty()) read_body = queued.front().read_body;
      }
      if (read_body) {
        while (buffer.size() < length) {
          if (!fill()) return;
        }
        request.body = buffer.substr(0, length);
        buffer.erase(0, length);
      }
      const ScriptedReply reply = reply_for(request);
      // This sleep is not cut short by a stop, so stop() waits for it to end.
      if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
      switch (reply.action) {
        case ScriptedReply::Action::kStall: hold_until_stop(); return;
        // Returning without an answer makes the worker close the connection.
        case ScriptedReply::Action::kDrop: return;
        case ScriptedReply::Action::kTrickle: trickle(fd, reply.pace); return;
        case ScriptedReply::Action::kShutSend:
          ::shutdown(fd, SHUT_WR);
          // The client sees end of stream without an answer, while its own sending side stays
          // usable until it closes or the server stops.
          drain(fd, std::chrono::hours(1));
          return;
        case ScriptedReply::Action::kAnswer:
        case ScriptedReply::Action::kStallBody:
        case ScriptedReply::Action::kCutBody: break;
      }
      // A body left unread would be parsed as the next request, so such a reply always ends the
      // connection.
      const bool closing = reply.close || !reply.read_body;
      std::string answer =
          "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason_phrase(reply.status)) + "\r\n";
      for (const auto& [name, value] : reply.headers) answer += name + ": " + value + "\r\n";
      const bool partial =
          reply.action == ScriptedReply::Action::kStallBody || reply.action == ScriptedReply::Action::kCutBody;
      // Partial replies announce body_length but send only `body`. With 10 announced and 3 sent,
      // the client waits for 7 more bytes: kStallBody leaves it waiting, kCutBody closes on it.
      const std::size_t announced = partial ? reply.body_length : reply.body.size();
      answer += "Content-Length: " + std::to_string(announced) + "\r\n";
      if (closing) answer += "Connection: close\r\n";
      answer += "\r\n" + reply.body;
      if (!send_all(fd, answer)) return;
      if (reply.action == ScriptedReply::Action::kStallBody) {
        hold_until_stop();
        return;
      }
      if (reply.action == ScriptedReply::Action::kCutBody) return;
      if (closing) {
        close_gracefully(fd);
        return;
      }
    }
  }
};

// Binds to port 0 and reads the chosen port back. The socket already listens when the constructor
// returns, so clients may connect at once.
ScriptedHttpServer::ScriptedHttpServer(Script script) : state_(std::make_shared<State>()) {
  state_->script = std::move(script);
  state_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (state_->listen_fd < 0) throw std::runtime_error("scripted server: socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(state_->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(state_->listen_fd, 64) != 0) {
    throw std::runtime_error("scripted server: bind failed");
  }
  socklen_t size = sizeof address;
  ::getsockname(state_->listen_fd, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);

  // The threads hold the State itself and not `this`.
  std::shared_ptr<State> state = state_;
  state_->acceptor = std::thread([state] {
    while (state->wait_readable(state->listen_fd)) {
      const int fd = ::accept4(state->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // The flag is checked and the descriptor added under one lock. A connection is therefore
      // either in open_fds when stop() walks it, or it is closed here.
      std::lock_guard lock(state->mutex);
      if (state->stopping.load()) {
        ::close(fd);
        break;
      }
      const int connection = ++state->accepted;
      state->open_fds.insert(fd);
      state->workers.emplace_back([state, fd, connection] {
        state->serve(fd, connection);
        std::lock_guard inner(state->mutex);
        if (state->open_fds.erase(fd) > 0) ::close(fd);
      });
    }
  });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  stop();
}

void ScriptedHttpServer::stop() {
  // Only the first call does the work, so the destructor may follow an explicit stop().
  if (state_->stopping.exchange(true)) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->changed.notify_all();
    // Shutting down wakes workers blocked in send or recv, while closing is left to each worker.
    for (int fd : state_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined before the workers are collected, because the acceptor could otherwise still add one.
  if (state_->acceptor.joinable()) state_->acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(state_->mutex);
    // Moved out and joined without the lock, since each worker needs the mutex to remove its
    // descriptor before it ends.
    workers.swap(state_->workers);
  }
  for (auto& worker : workers) worker.join();
  ::close(state_->listen_fd);
}

// Applies to requests answered from now on; a script already copied for a request still finishes,
// and queued replies keep going first.
void ScriptedHttpServer::set_script(Script script) {
  std::lock_guard lock(state_->mutex);
  state_->script = std::move(script);
}

void ScriptedHttpServer::queue_replies(std::vector<ScriptedReply> replies) {
  std::lock_guard lock(state_->mutex);
  for (auto& reply : replies) state_->queued.push_back(std::move(reply));
}

std::vector<ScriptedRequest> ScriptedHttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t ScriptedHttpServer::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests.size();
}

int ScriptedHttpServer::connections_accepted() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

// A connection counts until its worker has closed it, so the number can lag behind the client's
// close.
std::size_t ScriptedHttpServer::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->open_fds.size();
}

// `count` is the total since the server started, so the call returns at once if that many have
// already arrived.
bool ScriptedHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, deadline, [&] { return state_->requests.size() >= count; });
}

// Ends only the present connections. Their workers then see the end and clean up, while the
// acceptor keeps taking new ones.
void ScriptedHttpServer::drop_connections() {
  std::lock_guard lock(state_->mutex);
  for (int fd : state_->open_fds) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace skiff::test
