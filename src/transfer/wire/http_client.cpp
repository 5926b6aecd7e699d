/*
 * Sends one HTTP/1.1 request to a peer and collects its answer under a single deadline. send()
 * moves the work to a strand, where send_on_strand() validates the request, serializes its head
 * and races run_exchange() against expire(). run_exchange() calls attempt() once, or a second time
 * when a pooled connection turned out to be closed. These coroutines share one Exchange, which
 * holds the request, the answer and a pointer to the socket that expire() may close. A connection
 * still in step after its exchange goes to IdlePool, which guards its lists with a mutex.
 */
#include "transfer/wire/http_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>

#include "util/await_tuple.h"
#include "util/close_on_exec.h"
#include "util/decimal.h"
#include "util/task_strand.h"
#include "util/text.h"

namespace skiff {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace detail {

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower case, so one range test covers both: 'G' (0x47)
  // becomes 'g' (0x67). Bytes from 0x80 up stay above 'z' and fall through to false.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
  }
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// Field values may hold tab, visible ASCII and any byte from 0x80 (UTF-8 is sent as it is).
bool is_field_value(std::string_view text) {
  // An empty value passes, since a header may be sent with nothing after its colon.
  for (unsigned char c : text) {
    if (c == '\t') continue;
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

bool is_content_length(std::string_view name) {
  return equals_ignore_ascii_case(name, "content-length");
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
  // Nineteen digits are the most that fit in 64 bits whatever they are: 9999999999999999999 is
  // below 2^64, while a number of twenty digits may not be.
  auto value = parse_decimal<std::uint64_t>(text, {.plus_sign = false, .max_digits = 19});
  if (!value) return std::nullopt;
  return *value;
}

std::string url_text(const HttpRequest& request) {
  return "http://" + request.host + ":" + std::to_string(request.port) + request.target;
}

std::string seconds_text(std::chrono::milliseconds timeout) {
  const auto ms = timeout.count();
  // Whole seconds are named as such and the rest in milliseconds: 5000 gives "5 s", 1500 gives
  // "1500 ms".
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// The peer closed or reset the connection under us: what a stale pooled connection looks like.
bool is_closed_under_us(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::connection_aborted;
}

// Without blocking: has the peer closed an idle connection, or sent something nobody asked for?
bool idle_connection_is_usable(tcp::socket& socket) {
  if (!socket.is_open()) return false;
  char byte = 0;
  // MSG_PEEK leaves a waiting byte in place and MSG_DONTWAIT returns at once. A result of 0 means
  // the peer has closed, and 1 means bytes that no request asked for, which would be taken for the
  // next answer. Just "nothing to read yet" leaves the connection usable.
  const ssize_t got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void tune_client_socket(tcp::socket& socket, const HttpClientOptions& options) {
  // A refused option costs speed or early notice of a dead peer but not correctness, so the errors
  // are dropped.
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int idle = static_cast<int>(options.keepalive_idle.count());
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
}

}  // namespace detail

// The state of one send(), held by shared_ptr in both arms of the race. It has no lock of its own:
// the arms run on the same strand, so they take turns.
struct HttpClient::Exchange {
  HttpRequest request;
  std::string key;
  std::string url;
  std::string head;
  // The Content-Length of a streamed body; it stays 0 for a body held in memory.
  std::uint64_t stream_length = 0;

  // Decides what a deadline means: before the head it is a failure, afterwards an answer whose
  // body could not be read.
  bool head_received = false;
  HttpResponse response;
  std::optional<std::string> failure;

  // The connection of the attempt under way. The deadline closes it: a closed socket ends the
  // step the exchange is at and fails every later one, also where a cancellation alone would be
  // lost (a composed read that starts its next read after the cancellation went by).
  tcp::socket* socket = nullptr;
  bool expired = false;
};

Status validate_request(const HttpRequest& request) {
  if (!detail::is_token(request.method)) return fail("Failed to build request: invalid method");
  if (request.target.empty() || request.target.front() != '/') {
    return fail("Failed to build request: invalid target");
  }
  // A space or line break in the target would end the request line early and let the rest be read
  // as something else.
  for (unsigned char c : request.target) {
    if (c <= 0x20 || c == 0x7F) return fail("Failed to build request: invalid target");
  }
  if (!detail::is_field_value(request.host)) return fail("Failed to build request: invalid host");
  bool has_length = false;
  for (const auto& [name, value] : request.headers) {
    if (!detail::is_token(name)) return fail("Failed to build request: invalid header name");
    if (!detail::is_field_value(value)) {
      return fail("Failed to build request: invalid value for header " + name +
                  " (control characters are not allowed)");
    }
    // send_on_strand() writes Host itself, and bodies go out by length, so a second Host or a
    // Transfer-Encoding would contradict what is sent.
    if (equals_ignore_ascii_case(name, "host") || equals_ignore_ascii_case(name, "transfer-encoding")) {
      return fail("Failed to build request: header " + name + " is the client's own");
    }
    if (detail::is_content_length(name)) {
      // Content-Length is accepted just once, with a streamed body, and as a number that parses.
      // For a body in memory the client adds its own, and two lengths would leave the body's end
      // unclear. send_on_strand() relies on this check when it dereferences the parsed value.
      if (has_length || !request.body_source || !detail::parse_length(value)) {
        return fail("Failed to build request: invalid Content-Length");
      }
      has_length = true;
    }
  }
  if (request.body_source && !has_length)
    return fail("Failed to build request: a streamed body needs a Content-Length");
  return {};
}

// The idle keep-alive connections, per peer. While it holds any, a look every
// `pool_check_every` closes those idle for `pool_idle_timeout` and those the peer has closed or
// written to, so that none stays open past those rules when no request comes to use it. The
// look's handler holds the pool only weakly: a client that goes takes its pool with it.
class HttpClient::IdlePool : public std::enable_shared_from_this<IdlePool> {
 public:
  IdlePool(const asio::any_io_executor& executor, const HttpClientOptions& options)
      : options_(options), check_(executor) {}

  // Hands out the connection that was put back last, as it has had the least time to go stale.
  // Ownership passes to the caller; unusable ones met on the way are closed.
  std::optional<tcp::socket> take(const std::string& key) {
    std::lock_guard lock(mutex_);
    sweep_locked(Clock::now());
    auto it = idle_.find(key);
    if (it == idle_.end()) return std::nullopt;
    auto& idle = it->second;
    std::optional<tcp::socket> found;
    while (!idle.empty()) {
      tcp::socket socket = std::move(idle.back().socket);
      idle.pop_back();
      if (detail::idle_connection_is_usable(socket)) {
        found.emplace(std::move(socket));
        break;
      }
      beast::error_code ignored;
      socket.close(ignored);
    }
    // The map keeps no empty lists, so that an empty map means no idle connections, which
    // schedule_check_locked() relies on.
    if (idle.empty()) idle_.erase(it);
    return found;
  }

  void put(const std::string& key, tcp::socket socket) {
    std::lock_guard lock(mutex_);
    // The time is read under the lock, so entries are appended in time order and the front of each
    // list stays the oldest.
    const auto now = Clock::now();
    sweep_locked(now);
    // After close_all() a socket handed back late is closed instead of kept.
    if (closed_ || options_.max_idle_per_host == 0) {
      beast::error_code ignored;
      socket.close(ignored);
      return;
    }
    auto& idle = idle_[key];
    // Makes room by closing the oldest: with a limit of 32 and 32 held, one goes and the new one
    // becomes the 32nd.
    while (!idle.empty() && idle.size() >= options_.max_idle_per_host) {
      beast::error_code ignored;
      idle.front().socket.close(ignored);
      idle.pop_front();
    }
    idle.push_back(IdleConnection{std::move(socket), now});
    schedule_check_locked();
  }

  std::size_t count(const std::string& key) {
    std::lock_guard lock(mutex_);
    sweep_locked(Clock::now());
    auto it = idle_.find(key);
    return it == idle_.end() ? 0 : it->second.size();
  }

  void close_all() {
    std::lock_guard lock(mutex_);
    // Set before the timer is canceled: a handler that was already queued runs without an error,
    // and check() then stops at this flag.
    closed_ = true;
    for (auto& [key, idle] : idle_) {
      for (auto& connection : idle) {
        beast::error_code ignored;
        connection.socket.close(ignored);
      }
    }
    idle_.clear();
    check_.cancel();
  }

 private:
  // Oldest first in each list: the time-out closes from the front.
  void sweep_locked(Clock::time_point now) {
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& idle = it->second;
      while (!idle.empty() && now - idle.front().idle_since >= options_.pool_idle_timeout) {
        beast::error_code ignored;
        idle.front().socket.close(ignored);
        idle.pop_front();
      }
      it = idle.empty() ? idle_.erase(it) : std::next(it);
    }
  }

  void drop_unusable_locked() {
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& idle = it->second;
      // Looks at the whole list, not just its front, because a peer may close its connections in
      // any order.
      std::erase_if(idle, [](IdleConnection& connection) {
        if (detail::idle_connection_is_usable(connection.socket)) return false;
        beast::error_code ignored;
        connection.socket.close(ignored);
        return true;
      });
      it = idle.empty() ? idle_.erase(it) : std::next(it);
    }
  }

  void schedule_check_locked() {
    // At most one wait is pending. Setting a new expiry would cancel a pending one, and its
    // handler would return without calling check().
    if (checking_ || closed_ || idle_.empty()) return;
    checking_ = true;
    check_.expires_after(options_.pool_check_every);
    std::weak_ptr<IdlePool> weak = weak_from_this();
    check_.async_wait([weak](const beast::error_code& ec) {
      if (ec) return;
      if (auto pool = weak.lock()) pool->check();
    });
  }

  void check() {
    std::lock_guard lock(mutex_);
    // Cleared first, or schedule_check_locked() below would take the wait as still pending and the
    // checks would end after one round.
    checking_ = false;
    if (closed_) return;
    sweep_locked(Clock::now());
    drop_unusable_locked();
    schedule_check_locked();
  }

  const HttpClientOptions options_;
  // Guards the lists, the timer and both flags, as requests on different strands share the pool.
  std::mutex mutex_;
  std::map<std::string, std::deque<IdleConnection>> idle_;
  asio::steady_timer check_;
  bool checking_ = false;
  bool closed_ = false;
};

HttpClient::HttpClient(asio::any_io_executor executor, HttpClientOptions options)
    : executor_(std::move(executor)), options_(options), pool_(std::make_shared<IdlePool>(executor_, options_)) {}

// The pool is closed explicitly because a timer handler may hold it for a moment longer than the
// client does.
HttpClient::~HttpClient() {
  pool_->close_all();
}

std::size_t HttpClient::idle_connections(const std::string& host, std::uint16_t port) {
  return pool_->count(host + ":" + std::to_string(port));
}

asio::awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest request) {
  // The deadline ends the exchange from the other arm of `||`.
  auto exchange = on_own_strand(send_on_strand(std::move(request)));
  co_return co_await std::move(exchange);
}

// Builds the Exchange, runs the race and turns its outcome into a result. An answer with any
// status is a success; a failure means that no answer head arrived.
asio::awaitable<Result<HttpResponse>> HttpClient::send_on_strand(HttpRequest request) {
  if (Status valid = validate_request(request); !valid) co_return fail(valid.error());
  {
    // A literal address is required, so no name lookup takes place, and attempt() can later parse
    // the same text with the overload that throws.
    beast::error_code ec;
    (void)asio::ip::make_address(request.host, ec);
    if (ec) co_return fail("Failed to build request: invalid peer address " + request.host);
  }

  auto exchange = std::make_shared<Exchange>();
  exchange->key = request.host + ":" + std::to_string(request.port);
  exchange->url = detail::url_text(request);

  http::request_header<> head;
  head.method_string(request.method);
  head.target(request.target);
  head.version(11);
  head.insert(http::field::host, exchange->key);
  for (const auto& [name, value] : request.headers) {
    head.insert(name, value);
    if (detail::is_content_length(name)) exchange->stream_length = *detail::parse_length(value);
  }
  // POST and PUT announce an empty body as "Content-Length: 0"; a GET without a body carries no
  // length at all.
  if (!request.body_source && (!request.body.empty() || request.method == "POST" || request.method == "PUT")) {
    head.insert(http::field::content_length, std::to_string(request.body.size()));
  }
  std::ostringstream text;
  text << head;
  // Serialized once, so a second attempt sends the same bytes.
  exchange->head = text.str();
  // Read before the request is moved into the exchange; the failure texts below need it.
  const auto timeout = request.timeout;
  exchange->request = std::move(request);

  using namespace asio::experimental::awaitable_operators;
  // Its own statement: GCC 12 evaluates both arms of a conditional that shares a statement with
  // a co_await.
  std::chrono::milliseconds wait = timeout;
  if (options_.deadline_wait) wait = options_.deadline_wait(timeout);
  // The arm that ends first cancels the other, and the await returns after both have ended, so
  // nothing writes to the exchange below. Index 0 is the exchange, index 1 the deadline.
  auto race = run_exchange(exchange) || expire(exchange, wait);
  auto outcome = co_await std::move(race);
  // A canceled exchange ends the calling task as canceled, not as a failure to retry.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (outcome.index() == 1) {
    if (exchange->head_received) {
      HttpResponse response = std::move(exchange->response);
      // Replaces whatever body_error attempt() recorded when its socket was closed, so that the
      // deadline is named as the cause. The text gives the request's timeout even if deadline_wait
      // shortened the real wait.
      response.body_error = "timed out after " + detail::seconds_text(timeout) + " while reading the answer body";
      co_return response;
    }
    co_return fail("Request to " + exchange->url + " timed out after " + detail::seconds_text(timeout));
  }
  if (exchange->failure) co_return fail(*exchange->failure);
  co_return std::move(exchange->response);
}

asio::awaitable<void> HttpClient::expire(std::shared_ptr<Exchange> exchange, std::chrono::milliseconds wait) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, wait);
  auto [ec] = co_await deadline.async_wait(kAwait);
  // Canceled: the exchange ended first.
  if (ec) co_return;
  // Keeps run_exchange() from starting another round. The socket pointer is null when no attempt
  // is under way, and then this flag alone stops the exchange.
  exchange->expired = true;
  if (exchange->socket != nullptr) {
    beast::error_code ignored;
    exchange->socket->close(ignored);
  }
}

asio::awaitable<void> HttpClient::run_exchange(std::shared_ptr<Exchange> exchange) {
  // The second round runs just when attempt() asks for it, and there is no third: the failure of
  // the last round stands.
  for (int round = 0; round < 2 && !exchange->expired; ++round) {
    auto [status, retry_fresh] = co_await attempt(exchange);
    if (status) {
      exchange->failure.reset();
      co_return;
    }
    exchange->failure = status.error().text;
    if (!retry_fresh) co_return;
    if (exchange->request.body_source) {
      // The first round may have read part of the source. Without the rewind the second would send
      // the rest of the body under a Content-Length meant for the whole. A body in memory is not
      // used up and needs nothing.
      if (Status rewound = exchange->request.body_source->rewind(); !rewound) {
        exchange->failure = "Failed to read the request body: " + rewound.error().text;
        co_return;
      }
    }
  }
}

// Makes one try: takes or opens a connection, writes the request, then reads the head and the
// body. The outcome is a success as soon as an answer head was parsed; trouble with the body goes
// into body_error.
asio::awaitable<HttpClient::AttemptOutcome> HttpClient::attempt(std::shared_ptr<Exchange> exchange) {
  HttpRequest& request = exchange->request;
  bool retry_fresh = false;
  // Captures retry_fresh by reference, so a value set later still reaches the outcome.
  auto done = [&retry_fresh](Status status) { return AttemptOutcome{std::move(status), retry_fresh}; };
  bool reused = false;
  std::optional<tcp::socket> pooled = pool_->take(exchange->key);
  tcp::socket socket(executor_);
  // Shown to the deadline for as long as this attempt owns it.
  struct Shown {
    Exchange& exchange;
    // Declared after the socket and so destroyed before it: the deadline can't reach a socket that
    // is gone.
    ~Shown() { exchange.socket = nullptr; }
  } shown{*exchange};
  // Points at the local object, which stays in place when a pooled connection is moved into it
  // below.
  exchange->socket = &socket;
  if (pooled) {
    socket = std::move(*pooled);
    reused = true;
  } else {
    const tcp::endpoint endpoint(asio::ip::make_address(request.host), request.port);
    boost::system::error_code open_ec;
    open_close_on_exec(socket, endpoint.protocol(), open_ec);
    if (open_ec) co_return done(fail("Failed to connect to " + exchange->key + ": " + open_ec.message()));
    auto [connect_ec] = co_await socket.async_connect(endpoint, kAwait);
    if (connect_ec) co_return done(fail("Failed to connect to " + exchange->key + ": " + connect_ec.message()));
    // Pooled connections were tuned when they were first opened and keep their options.
    detail::tune_client_socket(socket, options_);
  }

  // The head, and a body held in memory, go out in one write.
  beast::error_code write_ec;
  bool body_sent = false;
  {
    std::array<asio::const_buffer, 2> buffers{asio::buffer(exchange->head), asio::buffer(request.body)};
    auto [ec, written] = co_await asio::async_write(socket, buffers, kAwait);
    (void)written;
    write_ec = ec;
    body_sent = !ec && !request.body_source;
  }
  if (!write_ec && request.body_source) {
    std::vector<char> piece(kBodyPieceSize);
    std::uint64_t sent = 0;
    bool early_answer = false;
    // With a length of 300000 and a source that fills each request, the pieces are 131072, 131072
    // and 37856 bytes. Capping each piece at what is left keeps a longer source from overrunning
    // the Content-Length.
    while (sent < exchange->stream_length) {
      // A peer that answers before it has the whole body (a paused or canceled transfer) stops
      // reading it; its answer is taken instead of sending the rest into the void.
      beast::error_code available_ec;
      if (socket.available(available_ec) > 0 && !available_ec) {
        early_answer = true;
        break;
      }
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(kBodyPieceSize, exchange->stream_length - sent));
      Result<std::size_t> got = co_await request.body_source->read(piece.data(), want);
      if (!got) co_return done(fail("Failed to read the request body: " + got.error().text));
      // A source that ends early can't be made good, since the peer still waits for the announced
      // bytes. Returning drops the connection.
      if (*got == 0) {
        co_return done(fail("The request body ended after " + std::to_string(sent) + " of " +
                            std::to_string(exchange->stream_length) + " bytes"));
      }
      auto [ec, written] = co_await asio::async_write(socket, asio::buffer(piece.data(), *got), kAwait);
      (void)written;
      if (ec) {
        write_ec = ec;
        break;
      }
      sent += *got;
    }
    // Stays false when the peer still expects body bytes; it would read the next request on this
    // connection as the rest of this body.
    body_sent = !early_answer && !write_ec && sent == exchange->stream_length;
  }

  // Even after a failed write the peer's answer may be waiting (it refused the body and closed).
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(request.answer_limit);
  // May read past the head; the surplus stays in `buffer`, which is why the body read below has to
  // use the same buffer and parser.
  auto [head_ec, head_bytes] = co_await http::async_read_header(socket, buffer, parser, kAwait);
  (void)head_bytes;
  // A Content-Length over the cap is refused as soon as the head is parsed: the status is known,
  // the body counts as unreadable.
  if (head_ec && parser.is_header_done()) {
    exchange->response.status = parser.get().result_int();
    exchange->response.content_type = std::string(parser.get()[http::field::content_type]);
    exchange->head_received = true;
    exchange->response.body_error =
        head_ec == http::error::body_limit
            ? "the answer body is longer than " + std::to_string(request.answer_limit) + " bytes"
            : "failed to read the answer body: " + head_ec.message();
    co_return done(Status{});
  }
  if (head_ec) {
    const bool nothing_received = buffer.size() == 0 && !parser.got_some();
    // A pooled connection can be closed by the peer just as it is picked, and that is no verdict
    // on the request. The same close on a new connection is a real failure, and once an answer
    // byte has arrived the request is not repeated.
    if (reused && nothing_received && (detail::is_closed_under_us(head_ec) || detail::is_closed_under_us(write_ec))) {
      retry_fresh = true;
    }
    // A write error is reported ahead of the read error, which is often just its consequence.
    if (write_ec) {
      co_return done(
          fail("Connection to " + exchange->key + " broke while sending the request: " + write_ec.message()));
    }
    if (head_ec == http::error::end_of_stream) {
      co_return done(fail("Connection to " + exchange->key + " closed before an answer arrived"));
    }
    co_return done(fail("Failed to read the answer from " + exchange->key + ": " + head_ec.message()));
  }

  // Status and flag are set with no await between them, so a deadline during the body read finds a
  // complete head.
  exchange->response.status = parser.get().result_int();
  exchange->response.content_type = std::string(parser.get()[http::field::content_type]);
  exchange->head_received = true;

  auto [body_ec, body_bytes] = co_await http::async_read(socket, buffer, parser, kAwait);
  (void)body_bytes;
  exchange->response.body = std::move(parser.get().body());
  if (body_ec) {
    if (body_ec == http::error::body_limit) {
      exchange->response.body_error =
          "the answer body is longer than " + std::to_string(request.answer_limit) + " bytes";
    } else {
      exchange->response.body_error = "failed to read the answer body: " + body_ec.message();
    }
    co_return done(Status{});
  }
  // Reused only when both sides are in step: the whole request sent, the whole answer read, the
  // peer willing, and no surplus bytes, which would be lost with this buffer. The move leaves the
  // local socket closed, so a deadline that fires now can't close the pooled one.
  if (body_sent && !write_ec && parser.get().keep_alive() && buffer.size() == 0) {
    pool_->put(exchange->key, std::move(socket));
  }
  co_return done(Status{});
}

}  // namespace skiff
