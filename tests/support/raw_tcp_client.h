#pragma once

// A blocking raw TCP client for driving servers on loopback byte by byte: it sends exactly the
// bytes it is given and reads answers with deadlines, so tests see the exact response bytes.

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace skiff::test {

struct RawResponse {
  std::string head;  // status line and header lines, the closing blank line included
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string raw() const { return head + body; }
};

class RawTcpClient {
 public:
  RawTcpClient() = default;
  ~RawTcpClient();
  RawTcpClient(RawTcpClient&& other) noexcept;
  RawTcpClient& operator=(RawTcpClient&& other) noexcept;
  RawTcpClient(const RawTcpClient&) = delete;
  RawTcpClient& operator=(const RawTcpClient&) = delete;

  // Connects to 127.0.0.1:port, from `source_ip` (another loopback address, for a second host)
  // when one is given.
  bool connect(std::uint16_t port, const std::string& source_ip = {});
  bool send(const std::string& bytes);
  // Reads one response (head, then Content-Length bytes of body); none on a time-out or close.
  std::optional<RawResponse> read_response(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // True when the server closes the connection (end of stream or reset) within the time-out;
  // bytes that arrive before are appended to `received`.
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(60), std::string* received = nullptr);
  // Half-closes the sending side.
  void shutdown_send();
  void close();
  bool is_open() const { return fd_ >= 0; }

 private:
  // Reads more bytes into pending_; false on close, error or time-out.
  bool read_more(std::chrono::steady_clock::time_point deadline);
  // Appends what arrives before the deadline: the byte count, 0 when the peer closed (or the
  // connection failed), -1 when the deadline passed.
  long receive_some(std::chrono::steady_clock::time_point deadline, std::string& into);
  int fd_ = -1;
  std::string pending_;
};

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_loopback_port();
// 127.0.0.1 at `port` (0: any free port, for a bind).
sockaddr_in loopback_address(std::uint16_t port);

}  // namespace skiff::test
