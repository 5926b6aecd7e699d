/*
 * Serves HTTPS with coroutines that all run on one thread. accept_loop starts a serve coroutine
 * for each connection, which performs the handshake, records one request, sends the scripted reply
 * and closes. Test threads exchange only the reply and the recorded requests with it, under the
 * mutex; connections are left to the server's thread, which is why stopping is posted to it. The
 * coroutines and the thread share ownership of the State they work on.
 */
#include "support/https_test_server.h"

#include <cstdio>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace skiff::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

namespace {
// Errors come back as the first element of a tuple instead of as exceptions, so a peer that hangs
// up is handled by a plain return.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
}

// io is declared first because the acceptor is built on it and must be destroyed before it.
struct HttpsTestServer::State {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;
  // Open connections, touched on the server's thread only, so that stopping can close them.
  std::list<std::weak_ptr<TlsStream>> connections;

  mutable std::mutex mutex;
  HttpsTestReply reply;
  std::vector<HttpsTestRequest> requests;

  HttpsTestReply current_reply() const {
    std::lock_guard lock(mutex);
    return reply;
  }

  // Waits until the peer goes away or the server stops.
  static asio::awaitable<void> wait_for_close(tcp::socket& socket) {
    // The bytes read are thrown away: data from the client does not end the wait, only an error or
    // the end of the stream does.
    char byte;
    while (true) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), kAwait);
      (void)n;
      if (ec) co_return;
    }
  }

  static asio::awaitable<void> wait_for_close(TlsStream& stream) {
    char byte;
    while (true) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(&byte, 1), kAwait);
      (void)n;
      if (ec) co_return;
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<State> self, std::shared_ptr<TlsStream> stream) {
    // The reply is copied when the connection is taken up, not when its request arrives, so
    // set_reply affects later connections only.
    const HttpsTestReply reply = self->current_reply();
    if (reply.stall == HttpsTestReply::Stall::kBeforeHandshake) {
      // Waits on the bare socket below TLS, so the client's opening handshake message is swallowed
      // and never answered.
      co_await wait_for_close(stream->next_layer());
      co_return;
    }
    auto [handshake_ec] = co_await stream->async_handshake(asio::ssl::stream_base::server, kAwait);
    if (handshake_ec) co_return;

    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [read_ec, read_n] = co_await http::async_read(*stream, buffer, request, kAwait);
    (void)read_n;
    if (read_ec) co_return;
    {
      // Recorded before anything is sent, so a client holding its reply finds the request in
      // requests(). The block ends the lock before the coroutine can suspend again.
      HttpsTestRequest recorded;
      recorded.method = std::string(request.method_string());
      recorded.target = std::string(request.target());
      for (const auto& field : request) {
        recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      std::lock_guard lock(self->mutex);
      self->requests.push_back(std::move(recorded));
    }

    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    head += "Content-Type: application/json\r\nConnection: close\r\n";
    std::string body_part;
    if (reply.chunked) {
      head += "Transfer-Encoding: chunked\r\n\r\n";
      // Chunks of 1000 bytes, so a body crosses the client's reads at odd places.
      for (std::size_t i = 0; i < reply.body.size(); i += 1000) {
        // A body of 2500 bytes becomes pieces of 1000, 1000 and 500, announced in hexadecimal as
        // 3e8, 3e8 and 1f4. The zero-sized chunk after the loop ends the body, and is all that an
        // empty body sends.
        const std::string piece = reply.body.substr(i, 1000);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        body_part += size + piece + "\r\n";
      }
      body_part += "0\r\n\r\n";
    } else {
      head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
      body_part = reply.body;
    }
    // The cut comes after the head was built from the whole body: 100 bytes are announced and 50
    // sent, so the client keeps waiting for the rest. With chunked coding, it is the framed text
    // that is halved.
    if (reply.stall == HttpsTestReply::Stall::kAfterHead) body_part = body_part.substr(0, body_part.size() / 2);

    // The joined string is a temporary that lives until this full expression ends, so the buffer
    // stays valid during the write; it must not be split off into an earlier statement.
    auto [write_ec, written] = co_await asio::async_write(*stream, asio::buffer(head + body_part), kAwait);
    (void)written;
    if (write_ec) co_return;
    if (reply.stall == HttpsTestReply::Stall::kAfterHead) {
      co_await wait_for_close(*stream);
      co_return;
    }
    // Tells the client that the TLS stream ended in order. The result is ignored, because the
    // client may already have gone.
    auto [shutdown_ec] = co_await stream->async_shutdown(kAwait);
    (void)shutdown_ec;
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<State> self) {
    while (true) {
      auto [ec, socket] = co_await self->acceptor.async_accept(kAwait);
      if (ec) co_return;
      auto stream = std::make_shared<TlsStream>(std::move(socket), self->tls);
      // A stream is kept alive by its serve coroutine, so expired entries are finished
      // connections; dropping them here keeps the list short.
      self->connections.remove_if([](const auto& weak) { return weak.expired(); });
      self->connections.push_back(stream);
      // Started separately and not awaited, so a stalled connection does not hold up the next one.
      asio::co_spawn(self->io, serve(self, stream), asio::detached);
    }
  }
};

HttpsTestServer::HttpsTestServer(const TlsTestCertificates& certificates) : state_(std::make_shared<State>()) {
  state_->tls.use_certificate_chain(asio::buffer(certificates.server_cert_pem));
  state_->tls.use_private_key(asio::buffer(certificates.server_key_pem), asio::ssl::context::pem);
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  // Port 0 was bound, so the number the system picked has to be read back.
  state_->port = state_->acceptor.local_endpoint().port();
  // The accept loop must be queued before the thread starts, or run() could find no work and
  // return at once.
  asio::co_spawn(state_->io, State::accept_loop(state_), asio::detached);
  state_->thread = std::thread([state = state_] { state->io.run(); });
}

HttpsTestServer::~HttpsTestServer() {
  // Closing the acceptor and every connection ends every coroutine, so the loop runs dry.
  asio::post(state_->io, [state = state_] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
    for (auto& weak : state->connections) {
      if (auto stream = weak.lock()) stream->lowest_layer().close(ignored);
    }
  });
  state_->thread.join();
}

std::uint16_t HttpsTestServer::port() const {
  // Needs no lock, since the port is set before the thread starts and does not change afterwards.
  return state_->port;
}

void HttpsTestServer::set_reply(HttpsTestReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->reply = std::move(reply);
}

std::vector<HttpsTestRequest> HttpsTestServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

}  // namespace skiff::test
