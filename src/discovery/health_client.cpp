/*
 * Asks a peer's transfer server for its health over plain HTTP and reports what came back.
 * `probe_device_health` builds the endpoint from the device's ip and port, `fetch_device_health`
 * moves the exchange onto its own strand, and `exchange_health` connects, sends, reads and parses.
 * Three outcomes stay apart until the end: an error for failed I/O, an empty optional for a reply
 * that cannot be used, and the health itself. The probe folds the first two into a report without
 * health.
 */
#include "discovery/health_client.h"

#include <algorithm>
#include <limits>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "util/await_tuple.h"
#include "util/close_on_exec.h"
#include "util/decimal.h"
#include "util/saturating.h"
#include "util/task_strand.h"
#include "util/text.h"

namespace skiff {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

std::optional<std::uint64_t> parse_content_length(std::string_view head) {
  if (!is_valid_utf8(head)) return std::nullopt;
  std::size_t pos = 0;
  // `<=` lets an empty last line take its turn; after it `pos` becomes `head.size() + 1`, which
  // ends the loop.
  while (pos <= head.size()) {
    std::size_t end = head.find('\n', pos);
    bool last = end == std::string_view::npos;
    std::string_view line = head.substr(pos, last ? std::string_view::npos : end - pos);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    pos = last ? head.size() + 1 : end + 1;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!equals_ignore_ascii_case(trim_unicode_whitespace(line.substr(0, colon)), "content-length")) continue;
    // A value that does not parse is passed over and the search goes on: "Content-Length: x"
    // followed by "Content-Length: 12" gives 12.
    if (auto value = parse_decimal<std::uint64_t>(trim_unicode_whitespace(line.substr(colon + 1)))) return *value;
  }
  return std::nullopt;
}

// Splits at the last colon, so "[::1]:7890" gives the host "[::1]" and the port 7890. An IPv6
// address without brackets, such as "::1:80", leaves "::1" for the IPv4 parser, which rejects it.
std::optional<tcp::endpoint> parse_socket_address(std::string_view text) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  auto port = parse_decimal<std::uint16_t>(port_text, {.plus_sign = false, .max_digits = 5});
  if (!port) return std::nullopt;
  boost::system::error_code ec;
  asio::ip::address address;
  if (host.starts_with('[') && host.ends_with(']') && host.size() > 2) {
    address = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
  } else {
    address = asio::ip::make_address_v4(std::string(host), ec);
  }
  if (ec) return std::nullopt;
  return tcp::endpoint(address, *port);
}

namespace {

// The exchange itself, on the strand `fetch_device_health` gives it: the stream takes the task's
// executor, so the deadline's close queues behind the connect's completion, never beside it.
asio::awaitable<Result<std::optional<DeviceHealth>>> exchange_health(tcp::endpoint endpoint, std::string host,
                                                                     std::chrono::milliseconds deadline) {
  using Answer = Result<std::optional<DeviceHealth>>;
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  // One deadline for the whole exchange: the stream is closed when it passes.
  stream.expires_after(deadline);
  boost::system::error_code open_ec;
  // The socket is opened here rather than by the connect, so that the descriptor gets its
  // close-on-exec treatment before any traffic; the endpoint's protocol picks IPv4 or IPv6.
  open_close_on_exec(stream.socket(), endpoint.protocol(), open_ec);
  if (open_ec) co_return Answer(fail(open_ec.message()));
  // The deadline is set once and never renewed, so the connect, the write and the reads share it.
  // An operation that it cuts off ends with an error and takes the failure path, not the empty
  // answer.
  auto [connect_ec] = co_await stream.async_connect(endpoint, kAwait);
  if (connect_ec) co_return Answer(fail(connect_ec.message()));

  std::string request = "GET /health HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  auto [write_ec, written] = co_await asio::async_write(stream, asio::buffer(request), kAwait);
  if (write_ec || written == 0) co_return Answer(fail(write_ec ? write_ec.message() : "nothing written"));

  std::string held(kHealthFirstRead, '\0');
  auto [read_ec, n] = co_await stream.async_read_some(asio::buffer(held), kAwait);
  // A peer that closes without sending is no I/O failure: `n` is 0, `held` becomes empty, and the
  // length check below turns that into an empty answer.
  if (read_ec && read_ec != asio::error::eof) co_return Answer(fail(read_ec.message()));
  held.resize(n);
  bool closed = read_ec == asio::error::eof;

  // 12 is the length of "HTTP/1.1 200", the shortest text that can pass the next check.
  if (!is_valid_utf8(held) || held.size() < 12) co_return Answer(std::nullopt);
  if (!held.starts_with("HTTP/1.1 200") && !held.starts_with("HTTP/1.0 200")) co_return Answer(std::nullopt);
  std::size_t head_end = held.find("\r\n\r\n");
  // `head_end` becomes the index of the first body byte, past the four bytes of the blank line.
  head_end = head_end == std::string::npos ? held.size() : head_end + 4;
  std::uint64_t content_length = parse_content_length(std::string_view(held).substr(0, head_end)).value_or(0);
  // Refused before more is read, which bounds memory: the head lies within the first 4,096 bytes,
  // so `wanted` is at most 4,096 + 65,536 = 69,632.
  if (content_length > kMaxHealthBody) co_return Answer(std::nullopt);
  // With a head of 100 bytes and a length of 250, `wanted` is 350; if the first read brought 300
  // bytes, the loop asks for at most 50 more. Without a length the body counts as empty.
  const std::uint64_t wanted = saturating_add(head_end, content_length);

  std::vector<char> chunk;
  while (!closed && held.size() < wanted) {
    chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(wanted - held.size(), kHealthLaterRead)));
    auto [ec, got] = co_await stream.async_read_some(asio::buffer(chunk), kAwait);
    if (ec == asio::error::eof || (!ec && got == 0)) break;
    if (ec) co_return Answer(fail(ec.message()));
    held.append(chunk.data(), got);
  }
  // Cuts off bytes beyond the announced length, and stops at what is held when the peer closed
  // early; the JSON parser then gets the short body.
  std::size_t body_end = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, held.size()));
  auto health = device_health_from_json(std::string_view(held).substr(head_end, body_end - head_end));
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  if (!health) co_return Answer(std::nullopt);
  co_return Answer(std::move(*health));
}

}  // namespace

// The endpoint and host are taken by value and moved on, because a coroutine that held references
// could outlive the caller's variables.
asio::awaitable<Result<std::optional<DeviceHealth>>> fetch_device_health(tcp::endpoint endpoint, std::string host,
                                                                         std::chrono::milliseconds deadline) {
  auto exchange = on_own_strand(exchange_health(std::move(endpoint), std::move(host), deadline));
  co_return co_await std::move(exchange);
}

// The report starts without health and keeps the start instant and the offline flag of its target,
// so `apply_probe_report` can judge a failure by them.
asio::awaitable<ProbeReport> probe_device_health(ProbeTarget target) {
  ProbeReport report{target.device, std::nullopt, target.started_at, target.offline_on_failure};
  auto endpoint = parse_socket_address(target.device.ip + ":" + std::to_string(target.device.port));
  if (!endpoint) co_return report;
  auto answer = co_await fetch_device_health(*endpoint, target.device.ip, kProbeDeadline);
  // Both layers must hold a value: the outer one says that the I/O worked, the inner one that the
  // reply was usable.
  if (answer && answer->has_value()) report.health = std::move(**answer);
  co_return report;
}

}  // namespace skiff
