/*
 * Talks to a loopback server over one blocking IPv4 socket, with poll() enforcing the read
 * deadlines. Received bytes collect in pending_; read_response() cuts one response off its front
 * and leaves any surplus for the next call, while wait_closed() hands that surplus over before it
 * reads on. connect() and close() both reset the socket and the buffer, so bytes of one connection
 * never show up in the next.
 */
#include "raw_tcp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace skiff::test {

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string trim(const std::string& text) {
  auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  auto end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

}  // namespace

RawTcpClient::~RawTcpClient() {
  close();
}

// The source is left with fd_ at -1, so its destructor closes nothing and the socket keeps one
// owner.
RawTcpClient::RawTcpClient(RawTcpClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}

RawTcpClient& RawTcpClient::operator=(RawTcpClient&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    pending_ = std::move(other.pending_);
  }
  return *this;
}

bool RawTcpClient::connect(std::uint16_t port, const std::string& source_ip) {
  close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  // The source port stays 0, so the kernel picks one; only the address is fixed.
  if (!source_ip.empty()) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source_ip.c_str(), &source.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      close();
      return false;
    }
  }
  sockaddr_in address = loopback_address(port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close();
    return false;
  }
  return true;
}

bool RawTcpClient::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send() may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error return instead of SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

long RawTcpClient::receive_some(std::chrono::steady_clock::time_point deadline, std::string& into) {
  for (;;) {
    // Recomputed on each round so that interrupted calls do not extend the deadline. The cast
    // rounds down, so less than one millisecond left counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    pollfd poller{fd_, POLLIN, 0};
    int ready = ::poll(&poller, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return -1;
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // An orderly end and a reset both give 0, which keeps them apart from the -1 of a time-out.
    if (n <= 0) return 0;
    into.append(buffer, static_cast<std::size_t>(n));
    return n;
  }
}

bool RawTcpClient::read_more(std::chrono::steady_clock::time_point deadline) {
  return receive_some(deadline, pending_) > 0;
}

std::optional<RawResponse> RawTcpClient::read_response(std::chrono::milliseconds timeout) {
  // One deadline covers head and body together, not each read.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t head_end;
  while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more(deadline)) return std::nullopt;
  }
  RawResponse response;
  response.head = pending_.substr(0, head_end + 4);
  std::size_t line_end = response.head.find("\r\n");
  std::string status_line = response.head.substr(0, line_end);
  auto first_space = status_line.find(' ');
  if (first_space != std::string::npos)
    response.status = static_cast<unsigned>(std::stoul(status_line.substr(first_space + 1)));
  // Walks the header lines between the status line and the blank line. With "HTTP/1.1 200 OK",
  // line_end is 15 and the first header starts at 17; a head without headers has head_end 15 too,
  // so the loop is skipped.
  std::size_t at = line_end + 2;
  while (at < head_end) {
    std::size_t next = response.head.find("\r\n", at);
    std::string line = response.head.substr(at, next - at);
    auto colon = line.find(':');
    // Splits at the first colon, so values may contain colons. A repeated name keeps its last
    // value.
    if (colon != std::string::npos) response.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    at = next + 2;
  }
  // Without Content-Length the body is taken as empty; transfer encodings are not decoded.
  std::size_t length = 0;
  if (auto found = response.headers.find("content-length"); found != response.headers.end())
    length = std::stoul(found->second);
  // Nothing is removed from pending_ until the body is complete, so a time-out here keeps the
  // bytes read so far.
  while (pending_.size() < head_end + 4 + length) {
    if (!read_more(deadline)) return std::nullopt;
  }
  response.body = pending_.substr(head_end + 4, length);
  pending_.erase(0, head_end + 4 + length);
  return response;
}

bool RawTcpClient::wait_closed(std::chrono::milliseconds timeout, std::string* received) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (received) *received += pending_;
  pending_.clear();
  std::string discarded;
  for (;;) {
    const long n = receive_some(deadline, received ? *received : discarded);
    if (n < 0) return false;
    if (n == 0) return true;
    discarded.clear();
  }
}

void RawTcpClient::shutdown_send() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void RawTcpClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  pending_.clear();
}

// Binding to port 0 makes the kernel choose a free port; getsockname() then reads the choice back
// in network byte order.
std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback_address(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace skiff::test
