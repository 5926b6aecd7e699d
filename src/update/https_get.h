#pragma once

// A one-shot HTTPS GET for the update check: one client per call, the server's chain and
// host name checked against the trust anchors handed in (never the system store), a
// connect time-out and a time-out of the whole request, and a body cap enforced while
// reading.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "util/result.h"

namespace skiff {

struct HttpsGetRequest {
  std::string host;  // also the SNI name, the Host header and the name the certificate must carry
  std::uint16_t port = 443;
  std::string target = "/";
  std::string user_agent;
  std::string trust_anchors_pem;  // PEM bundle of the certificates the chain must end in
  // Name resolution, TCP connect and the TLS handshake.
  std::chrono::milliseconds connect_timeout{5000};
  // Everything from the start of the call to the last byte of the body; bounds the connect too.
  std::chrono::milliseconds total_timeout{10000};
  std::size_t body_limit = 16384;
};

struct HttpsGetResponse {
  unsigned status = 0;
  // Only read for a status in 200 to 299; at most body_limit + 1 bytes.
  std::string body;
  // The body went past body_limit; reading stopped at the first byte over it.
  bool body_too_large = false;
};

// Failures (resolution, connection, TLS, time-outs, a broken body) carry the client's own
// text naming the step that failed. The request runs on a strand of its own, whatever executor
// its caller runs on.
boost::asio::awaitable<Result<HttpsGetResponse>> https_get(HttpsGetRequest request);

}  // namespace skiff
