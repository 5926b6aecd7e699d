// The reachability probe's reading of a health answer: an in-process loopback server answers
// "GET /health" with the input's bytes and closes, and the probe client reads them as it reads
// a peer. The answer is either an I/O failure, no health, or a health record that the health
// writer and reader agree on. The content-length scan is also run on the input alone.
#include <chrono>
#include <optional>

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "discovery/health_client.h"
#include "fuzz_support.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> answer_once(tcp::acceptor& acceptor, std::string answer) {
  auto [accept_ec, socket] = co_await acceptor.async_accept(kAwait);
  if (accept_ec) co_return;
  auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(answer), kAwait);
  (void)write_ec;
  (void)written;
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  // The request stays unread; closing now would reset the answer away before it is read.
  std::array<char, 1024> sink{};
  for (;;) {
    auto [read_ec, n] = co_await socket.async_read_some(asio::buffer(sink), kAwait);
    if (read_ec || n == 0) break;
  }
}

asio::awaitable<void> probe(tcp::endpoint endpoint, std::optional<skiff::Result<std::optional<skiff::DeviceHealth>>>& out) {
  auto fetch = skiff::fetch_device_health(endpoint, "127.0.0.1", std::chrono::milliseconds(5000));
  out = co_await std::move(fetch);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace skiff;
  static asio::io_context context;
  static tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const std::string_view bytes = fuzz::as_text(data, size);

  if (auto length = parse_content_length(bytes)) SKIFF_FUZZ_CHECK(bytes.find(':') != std::string_view::npos);

  std::optional<Result<std::optional<DeviceHealth>>> answer;
  auto server = answer_once(acceptor, std::string(bytes));
  asio::co_spawn(context, std::move(server), asio::detached);
  auto client = probe(acceptor.local_endpoint(), answer);
  asio::co_spawn(context, std::move(client), asio::detached);
  context.restart();
  context.run();

  SKIFF_FUZZ_CHECK(answer.has_value());
  if (*answer && answer->value()) {
    const DeviceHealth& health = *answer->value();
    Result<DeviceHealth> again = device_health_from_json(device_health_to_json(health));
    SKIFF_FUZZ_CHECK(again.has_value() && *again == health);
  }
  return 0;
}
