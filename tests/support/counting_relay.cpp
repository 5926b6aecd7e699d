/*
 * Relays TCP connections with one accepting thread and two pump threads per connection, one for
 * each direction. Only the pump from client to target feeds forwarded_, a list of running totals
 * in time order, which forwarded_by searches and rate turns into a speed. mutex_ guards that list.
 * The descriptors of relayed connections stay open until the destructor has joined the pumps, so
 * no pump can meet a number that was closed and reused.
 */
#include "counting_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "raw_tcp_client.h"

namespace skiff::test {

namespace {

// send may take only part of the data, so the loop advances until all is gone. MSG_NOSIGNAL turns
// a write to a closed peer into an error instead of a SIGPIPE that could end the test process.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

CountingRelay::CountingRelay(std::uint16_t target_port) : target_port_(target_port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback_address(0);
  socklen_t length = sizeof address;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("the relay cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
  // The zero total keeps forwarded_.back() valid for the first count, so it must be in place
  // before the accepting thread starts.
  forwarded_.emplace_back(Clock::now(), 0);
  acceptor_ = std::thread([this] { accept_loop(); });
}

CountingRelay::~CountingRelay() {
  // A shut-down socket wakes every accept, read and write blocked on it.
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Once the accepting thread has ended, no descriptor or pump can be added, so the lists handled
  // below are complete.
  acceptor_.join();
  std::vector<std::thread> pumps;
  {
    std::lock_guard lock(mutex_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out and joined without the lock, because a pump may still need mutex_
    // in count before it can finish.
    pumps.swap(pumps_);
  }
  for (std::thread& pump : pumps) pump.join();
  for (int fd : fds_) ::close(fd);
  ::close(listen_fd_);
}

void CountingRelay::accept_loop() {
  for (;;) {
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    const int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback_address(target_port_);
    if (target < 0 || ::connect(target, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      if (target >= 0) ::close(target);
      ::close(client);
      // A target that refuses costs only this client its connection; the relay goes on accepting.
      continue;
    }
    std::lock_guard lock(mutex_);
    fds_.push_back(client);
    fds_.push_back(target);
    pumps_.emplace_back([this, client, target] { pump(client, target, true); });
    pumps_.emplace_back([this, client, target] { pump(target, client, false); });
  }
}

void CountingRelay::pump(int from, int to, bool counted) {
  std::vector<char> buffer(65'536);
  for (;;) {
    const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // The end of one direction is passed on as a half-close, so the other pump can still deliver
    // what remains.
    if (n <= 0) break;
    if (counted) count(static_cast<std::uint64_t>(n));
    if (!write_all(to, buffer.data(), static_cast<std::size_t>(n))) break;
  }
  ::shutdown(to, SHUT_WR);
}

void CountingRelay::count(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  // The clock is read under the lock, so entries are appended in time order, which the binary
  // search relies on.
  forwarded_.emplace_back(Clock::now(), forwarded_.back().second + bytes);
}

std::uint64_t CountingRelay::forwarded_by(Clock::time_point at) const {
  std::lock_guard lock(mutex_);
  // Finds the first sample later than `at`; the one before it holds the total. With totals 0, 100
  // and 250 at 0, 1 and 2 s, asking for 1.5 s gives 100, and a time before the first sample gives
  // 0.
  auto after = std::upper_bound(forwarded_.begin(), forwarded_.end(), at,
                                [](Clock::time_point t, const auto& sample) { return t < sample.first; });
  return after == forwarded_.begin() ? 0 : std::prev(after)->second;
}

double CountingRelay::rate(Clock::time_point at, std::chrono::milliseconds span) const {
  // For example, totals of 1000 and 3000 bytes at the two ends of a 500 ms span give 2000 / 0.5 =
  // 4000 bytes per second.
  const std::uint64_t moved = forwarded_by(at) - forwarded_by(at - span);
  return static_cast<double>(moved) / std::chrono::duration<double>(span).count();
}

}  // namespace skiff::test
