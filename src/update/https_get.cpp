/*
 * Carries out one HTTPS GET as a single coroutine, run, whose stages follow each other strictly:
 * TLS context, name lookup, connect, handshake, request, response head, body. Two deadlines fixed
 * at the start bound those stages, and the first stage that fails ends the call with a text naming
 * it. https_get puts that coroutine on a strand of its own and turns exceptions into failed
 * results. A status outside 200 to 299 is an ordinary result with an empty body, so callers have
 * to look at the status themselves.
 */
#include "update/https_get.h"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "util/await_tuple.h"
#include "util/close_on_exec.h"
#include "util/task_strand.h"

namespace skiff {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The most body bytes one read can deliver; the piece is reused for each round of the body loop.
constexpr std::size_t kReadPiece = 4096;

std::string host_and_port(const HttpsGetRequest& request) {
  return request.host + ":" + std::to_string(request.port);
}

// The step that broke, in the client's own words, with the library's text of the cause.
std::string describe(std::string_view step, const beast::error_code& ec) {
  // A passed stream deadline gets fixed wording here instead of the library's message.
  if (ec == beast::error::timeout) return std::string(step) + ": timed out";
  return std::string(step) + ": " + ec.message();
}

// A TLS context holding only the given trust anchors and requiring a verified peer.
Result<std::unique_ptr<ssl::context>> make_tls_context(const std::string& trust_anchors_pem) {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  beast::error_code ec;
  // These options leave TLS 1.2 and later as the versions a server can negotiate.
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                           ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                       ec);
  if (ec) return fail("failed to build the HTTPS client: " + ec.message());
  // An OpenSSL client does not verify by default: without this line the handshake would go through
  // even with a chain that fails verification.
  context->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return fail("failed to build the HTTPS client: " + ec.message());
  context->add_certificate_authority(asio::buffer(trust_anchors_pem), ec);
  if (ec) return fail("failed to build the HTTPS client: no usable root certificates (" + ec.message() + ")");
  return context;
}

// SNI and the name the certificate must carry; an address literal is matched against the
// certificate's IP entries and sends no SNI.
Status name_the_server(SSL* ssl_handle, const std::string& host) {
  beast::error_code ec;
  (void)asio::ip::make_address(host, ec);
  if (!ec) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), host.c_str()) != 1) {
      return fail("failed to build the HTTPS client: cannot check the address " + host);
    }
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl_handle, host.c_str()) != 1) {
    return fail("failed to build the HTTPS client: cannot send the server name " + host);
  }
  // A wildcard has to fill a whole label: "*.example.org" can still match, "w*.example.org"
  // cannot.
  SSL_set_hostflags(ssl_handle, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // Chain verification alone would accept a certificate issued to some other host. This makes a
  // wrong name a verification error, which then surfaces as a failed handshake.
  if (SSL_set1_host(ssl_handle, host.c_str()) != 1) {
    return fail("failed to build the HTTPS client: cannot check the host name " + host);
  }
  return {};
}

// Takes the request by value, so its strings live in the coroutine frame across every suspension.
asio::awaitable<Result<HttpsGetResponse>> run(HttpsGetRequest request) {
  const auto start = Clock::now();
  const auto total_deadline = start + request.total_timeout;
  // The connect limit never reaches past the total one: with 5 s and 10 s the deadlines fall at 5
  // s and 10 s, with 5 s and 3 s both fall at 3 s.
  const auto connect_deadline = std::min(start + request.connect_timeout, total_deadline);
  auto executor = co_await asio::this_coro::executor;

  // Declared before the stream that is built on it, so that it is destroyed after the stream.
  auto context = make_tls_context(request.trust_anchors_pem);
  if (!context) co_return fail(context.error().text);
  beast::ssl_stream<beast::tcp_stream> stream(executor, **context);
  // Has to happen before the handshake, which sends the server name and checks the certificate
  // against it.
  if (auto named = name_the_server(stream.native_handle(), request.host); !named) co_return fail(named.error().text);
  // Deadlines are set on this TCP layer; the TLS stream does its reads and writes through it, so
  // they bound the handshake and the HTTP exchange too.
  auto& tcp_layer = beast::get_lowest_layer(stream);

  // Name resolution has no time-out of its own; a timer cancels it. Both share the resolver,
  // which must outlive a timer handler that is already queued when the lookup ends.
  auto resolver = std::make_shared<tcp::resolver>(executor);
  asio::steady_timer resolve_timer(executor, connect_deadline);
  // Tells a lookup cancelled by the timer from one that failed by itself. It is shared because the
  // handler may run after this coroutine has ended.
  auto resolve_timed_out = std::make_shared<bool>(false);
  resolve_timer.async_wait([resolver, resolve_timed_out](const beast::error_code& ec) {
    // Cancelling the timer after the lookup also runs this handler, with an error set; that is no
    // time-out.
    if (ec) return;
    *resolve_timed_out = true;
    resolver->cancel();
  });
  auto [resolve_ec, endpoints] = co_await resolver->async_resolve(request.host, std::to_string(request.port), kAwait);
  resolve_timer.cancel();
  // Tested before resolve_ec, since a lookup the timer cancelled would otherwise be reported with
  // the library's text for an aborted operation.
  if (*resolve_timed_out) co_return fail("failed to resolve " + request.host + ": timed out");
  if (resolve_ec) co_return fail(describe("failed to resolve " + request.host, resolve_ec));

  // Set once for the whole loop: the addresses share the time left instead of each getting a fresh
  // allowance.
  tcp_layer.expires_at(connect_deadline);
  // One address after the other, each socket opened close-on-exec.
  beast::error_code connect_ec = asio::error::host_not_found;
  // With no endpoints the loop is skipped and the initial host_not_found is what gets reported.
  for (const auto& entry : endpoints) {
    beast::error_code ignored;
    // Drops the socket of the previous attempt, since the next address may need another protocol
    // family. On the first round nothing is open and the error does not matter.
    tcp_layer.socket().close(ignored);
    open_close_on_exec(tcp_layer.socket(), entry.endpoint().protocol(), connect_ec);
    // A family this machine cannot open a socket for does not end the attempt; the next address
    // may still work.
    if (connect_ec) continue;
    auto [ec] = co_await tcp_layer.async_connect(entry.endpoint(), kAwait);
    connect_ec = ec;
    // After a time-out the shared deadline has passed, so further addresses would have no time
    // left.
    if (!ec || ec == beast::error::timeout) break;
  }
  if (connect_ec) co_return fail(describe("failed to connect to " + host_and_port(request), connect_ec));

  tcp_layer.expires_at(connect_deadline);
  auto [handshake_ec] = co_await stream.async_handshake(ssl::stream_base::client, kAwait);
  if (handshake_ec) {
    const std::string step = "TLS handshake with " + host_and_port(request) + " failed";
    // The verification result names the cause, such as an expired certificate, where the handshake
    // error is only general. A time-out keeps its own text.
    const long verify_result = SSL_get_verify_result(stream.native_handle());
    if (handshake_ec != beast::error::timeout && verify_result != X509_V_OK) {
      co_return fail(step + ": certificate verify failed: " + X509_verify_cert_error_string(verify_result));
    }
    co_return fail(describe(step, handshake_ec));
  }

  // The connect limit is over; from here only the total deadline counts.
  tcp_layer.expires_at(total_deadline);
  http::request<http::empty_body> head{http::verb::get, request.target, 11};
  // The default port is left out of the Host header: port 443 sends "host", port 8443 sends
  // "host:8443".
  head.set(http::field::host, request.port == 443 ? request.host : host_and_port(request));
  head.set(http::field::user_agent, request.user_agent);
  auto [write_ec, written] = co_await http::async_write(stream, head, kAwait);
  (void)written;
  if (write_ec) co_return fail(describe("failed to send the request to " + host_and_port(request), write_ec));

  // Shared by the head and body reads: body bytes that arrive together with the head wait here for
  // the first body read.
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  // The cap is counted below while the body arrives, whatever its framing.
  parser.body_limit(boost::none);
  auto [head_ec, head_bytes] = co_await http::async_read_header(stream, buffer, parser, kAwait);
  (void)head_bytes;
  if (head_ec) co_return fail(describe("failed to read the response from " + host_and_port(request), head_ec));

  HttpsGetResponse response;
  response.status = parser.get().result_int();
  // Redirects are not followed: a 301 comes back as status 301 with an empty body, just as a 404
  // does.
  if (response.status < 200 || response.status > 299) co_return response;

  std::array<char, kReadPiece> piece;
  while (!parser.is_done()) {
    // Never take in more than one byte past the cap.
    const std::size_t room = request.body_limit + 1 - response.body.size();
    // With a cap of 16384, four full pieces leave room for 1 byte, so the fifth read offers one
    // byte of space; if it is filled, the body is too large. Room cannot fall to 0, because the
    // loop ends as soon as the body passes the cap.
    parser.get().body().data = piece.data();
    parser.get().body().size = std::min(piece.size(), room);
    auto [read_ec, read_bytes] = co_await http::async_read(stream, buffer, parser, kAwait);
    (void)read_bytes;
    // Only says that the piece is full while the body goes on, which is normal here.
    if (read_ec == http::error::need_buffer) read_ec = {};
    // The parser lowers size to the space left unused: 4096 offered and 1096 left means 3000 bytes
    // arrived.
    const std::size_t got = std::min(piece.size(), room) - parser.get().body().size;
    response.body.append(piece.data(), got);
    // Bytes are counted before read_ec is looked at, so a body that passes the cap and breaks in
    // the same read is reported as too large.
    if (response.body.size() > request.body_limit) {
      response.body_too_large = true;
      break;
    }
    if (read_ec) {
      co_return fail(describe("failed to read the response body from " + host_and_port(request), read_ec));
    }
  }
  co_return response;
}

}  // namespace

// The body of run starts only when it is awaited, so the co_await has to stay inside the try block
// for its exceptions to become a failed result.
asio::awaitable<Result<HttpsGetResponse>> https_get(HttpsGetRequest request) {
  try {
    // The connection's deadlines and the resolver's timer act on it from handlers of their own.
    auto exchange = on_own_strand(run(std::move(request)));
    co_return co_await std::move(exchange);
  } catch (const std::exception& e) {
    // Library calls that report failure only by throwing (allocation, context set-up).
    co_return fail(std::string("HTTPS request failed: ") + e.what());
  }
}

}  // namespace skiff
