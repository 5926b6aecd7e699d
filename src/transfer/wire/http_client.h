#pragma once

// The transfer engine's HTTP/1.1 client for requests to peers (plain HTTP, Boost.Beast over the
// async runtime). One deadline covers each whole exchange: connecting, sending, the answer's
// head and its body; when it passes, the exchange's connection is closed, so that the exchange
// ends then whatever the peer does (answers nothing, a byte at a time, or half an answer).
// Bodies are sent from memory or streamed from a source in pieces of at most 128 KiB with a
// Content-Length that the caller sets. Idle keep-alive connections are pooled per peer and
// closed once idle for the pool's idle time, or within a second of the peer closing them,
// whether or not another request comes. A pooled connection that the peer has closed is also
// noticed before it is used, and a request that meets a connection closed under it before any
// answer byte arrived is sent again once on a fresh connection, so a stale connection never
// becomes a failure. Every await can be canceled; a canceled exchange closes its connection.
// Each request runs on a strand of its own, whatever executor its caller runs on, so that its
// deadline never runs beside its exchange.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "util/result.h"

namespace skiff {

// Answer bodies are read up to these sizes; a longer body counts as unreadable.
inline constexpr std::size_t kProbeAnswerLimit = 16 * 1024 * 1024;
inline constexpr std::size_t kAnswerLimit = 64 * 1024;
// The largest piece a streamed body hands over at once.
inline constexpr std::size_t kBodyPieceSize = 128 * 1024;

struct HttpClientOptions {
  std::chrono::seconds keepalive_idle{30};     // TCP keep-alive probes after this long idle
  std::chrono::seconds pool_idle_timeout{60};  // idle pooled connections are closed after this
  std::size_t max_idle_per_host = 32;
  // How often the idle connections are looked at while there are any: those past the idle time
  // and those the peer has closed are closed then.
  std::chrono::milliseconds pool_check_every{1000};
  // How long the deadline of a request with `timeout` really waits; none: the timeout itself.
  // Failure texts always name the request's own timeout. Tests make time pass faster here
  // instead of waiting out the peer protocol's 5 or 12 seconds.
  std::function<std::chrono::milliseconds(std::chrono::milliseconds timeout)> deadline_wait;
};

// A request body produced piece by piece (a chunk of a file, paced by the speed limiter).
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Fills at most `size` bytes and answers how many; 0 means the source has ended. A failure
  // ends the request as a transport failure.
  virtual boost::asio::awaitable<Result<std::size_t>> read(char* data, std::size_t size) = 0;
  // Starts again from the first byte, for a request sent again on a fresh connection.
  virtual Status rewind() = 0;
};

struct HttpRequest {
  std::string method = "POST";
  std::string host;  // IPv4 address text of the peer
  std::uint16_t port = 0;
  std::string target = "/";
  // Sent in this order after Host, names as written. With `body_source` the list must carry the
  // Content-Length; with `body` the client adds it last.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::shared_ptr<BodySource> body_source;
  std::chrono::milliseconds timeout{12'000};
  std::size_t answer_limit = kAnswerLimit;
};

struct HttpResponse {
  unsigned status = 0;
  std::string content_type;
  std::string body;
  // Set when the body could not be read completely: a broken connection, the deadline, or a body
  // longer than the request's answer_limit. `body` then holds what arrived, which callers ignore.
  std::optional<std::string> body_error;
};

class HttpClient {
 public:
  explicit HttpClient(boost::asio::any_io_executor executor, HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Any answer with a status is a success here, whatever the status. Failures: a request that
  // cannot be built (nothing is sent), no connection, a connection that broke before the answer's
  // head was complete, or the deadline before the head.
  boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest request);

  // Idle pooled connections now held for a peer ("ip:port"), for tests and diagnostics.
  std::size_t idle_connections(const std::string& host, std::uint16_t port);

 private:
  struct IdleConnection {
    boost::asio::ip::tcp::socket socket;
    std::chrono::steady_clock::time_point idle_since;
  };
  struct Exchange;
  struct AttemptOutcome {
    Status status;
    // The connection came from the pool and was closed under the request before any answer byte.
    bool retry_fresh = false;
  };

  class IdlePool;

  boost::asio::awaitable<Result<HttpResponse>> send_on_strand(HttpRequest request);
  // Waits out the deadline and then closes the exchange's connection.
  boost::asio::awaitable<void> expire(std::shared_ptr<Exchange> exchange, std::chrono::milliseconds wait);
  boost::asio::awaitable<void> run_exchange(std::shared_ptr<Exchange> exchange);
  boost::asio::awaitable<AttemptOutcome> attempt(std::shared_ptr<Exchange> exchange);

  boost::asio::any_io_executor executor_;
  HttpClientOptions options_;
  std::shared_ptr<IdlePool> pool_;
};

// Checks what a request puts on the wire: a method and header names made of token characters,
// a target without spaces or control characters, and header values without CR, LF or any other
// control character except tab. The failure names the header.
Status validate_request(const HttpRequest& request);

}  // namespace skiff
