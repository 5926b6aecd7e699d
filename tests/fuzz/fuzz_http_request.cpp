// The transfer server's reading of requests: the input is everything a client sends on one
// connection (then it stops sending), read through the server's buffered reader over an
// in-process loopback connection (inputs up to 64 KiB, as bench/fuzz runs them), request after request as the connection loop does: a head,
// then the announced body when there is one, until the connection ends or a head or body is
// refused. For every head and body that is accepted:
//  - header names are lower case and no name or value has white space at either end, and
//    there are no more header lines than the limit;
//  - no head with a Transfer-Encoding line is served;
//  - no request-line piece is empty or holds white space;
//  - a body has exactly its announced length, within the JSON body limit;
//  - the reader never hands out more bytes than were sent.
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "fuzz_support.h"
#include "transfer/manifest.h"
#include "transfer/wire/http_framing.h"
#include "transfer/server/request_checks.h"
#include "util/text.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr std::size_t kMaxInputBytes = 65'536;


void check_head(const skiff::RequestHead& head) {
  using namespace skiff;
  SKIFF_FUZZ_CHECK(head.headers.size() <= kMaxHeadLines);
  SKIFF_FUZZ_CHECK(!head.headers.contains("transfer-encoding"));
  for (const auto& [name, value] : head.headers) {
    SKIFF_FUZZ_CHECK(name == to_ascii_lower(name));
    SKIFF_FUZZ_CHECK(trim_unicode_whitespace(name).size() == name.size());
    SKIFF_FUZZ_CHECK(trim_unicode_whitespace(value).size() == value.size());
  }
  for (const auto& part : head.parts) {
    SKIFF_FUZZ_CHECK(!part.empty());
    SKIFF_FUZZ_CHECK(split_request_line(part).size() == 1);
  }
  // The checks the routes make on the head alone.
  (void)require_sender_id(head.headers);
  if (auto index = chunk_index_header(head.headers)) {
    if (require_chunk_index(index)) (void)parse_chunk_index(*index);
  }
  if (auto manifest = head.headers.find("x-manifest"); manifest != head.headers.end()) {
    if (auto decoded = decode_manifest_header(manifest->second)) (void)validate_manifest(*decoded);
  }
}

asio::awaitable<void> serve(tcp::socket& socket, std::size_t sent) {
  using namespace skiff;
  BufferedReader reader(socket);
  TransferServerOptions options;
  for (;;) {
    HeadOutcome outcome = co_await read_request_head(reader, options);
    SKIFF_FUZZ_CHECK(reader.consumed() <= sent);
    if (!std::holds_alternative<RequestHead>(outcome)) break;
    const RequestHead& head = std::get<RequestHead>(outcome);
    check_head(head);
    if (!head.headers.contains("content-length")) continue;
    Result<std::string> body = co_await read_request_body(head.headers, reader, options.body_timeout);
    SKIFF_FUZZ_CHECK(reader.consumed() <= sent);
    if (!body) break;
    SKIFF_FUZZ_CHECK(body->size() <= kMaxJsonBodyBytes);
    SKIFF_FUZZ_CHECK(request_content_length(head.headers).value() == body->size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // More would not fit in the loopback buffers, and the write below would wait for ever.
  if (size > kMaxInputBytes) return 0;
  static asio::io_context context;
  static tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  // The whole input is in the server's receive buffer before the server reads (inputs stay
  // within what loopback buffers hold), so no read ever waits for the client.
  tcp::socket client(context);
  client.connect(acceptor.local_endpoint());
  tcp::socket server(context);
  acceptor.accept(server);
  if (size > 0) asio::write(client, asio::buffer(data, size));
  client.shutdown(tcp::socket::shutdown_send);

  auto reading = serve(server, size);
  asio::co_spawn(context, std::move(reading), asio::detached);
  context.restart();
  context.run();
  return 0;
}
