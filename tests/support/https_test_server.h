#pragma once

// A local HTTPS server on 127.0.0.1 with a scripted reply, for clients that must verify the
// server and bound their waiting. It records the head of every request it reads.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/tls_test_certs.h"

namespace skiff::test {

struct HttpsTestReply {
  enum class Stall {
    kNone,
    kBeforeHandshake,  // accept the connection, never speak TLS
    kAfterHead,        // send the head and part of the body, then nothing more
  };

  unsigned status = 200;
  std::string reason = "OK";  // sent as is; clients should not depend on it
  std::string body{};
  bool chunked = false;  // chunked transfer coding instead of Content-Length
  Stall stall = Stall::kNone;
};

struct HttpsTestRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
};

class HttpsTestServer {
 public:
  explicit HttpsTestServer(const TlsTestCertificates& certificates);
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  std::uint16_t port() const;
  void set_reply(HttpsTestReply reply);
  std::vector<HttpsTestRequest> requests() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace skiff::test
