/*
 * Runs the listener, its accept loop and the request loop of each connection. A start binds a
 * listener, spawns the stop watcher and the accept loop on one strand, and only then signals the
 * previous instance. The accept loop enters each accepted socket in the instance's connection
 * slots and spawns a task on a strand of its own, which reads a head, runs the route, writes the
 * answer and drains what is left of the body before the next head. The stop signal reaches the
 * accept loop, not the connections already open.
 */
#include "transfer/server/transfer_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/system_error.h"
#include "transfer/server/request_checks.h"
#include "transfer/server/transfer_routes.h"
#include "util/async_runtime.h"
#include "util/close_on_exec.h"
#include "util/task_strand.h"
#include "util/text.h"

namespace skiff {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::string endpoint_text(const tcp::endpoint& endpoint) {
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

Result<tcp::acceptor> bind_listener(const asio::any_io_executor& executor, const std::string& host,
                                    std::uint16_t port) {
  boost::system::error_code ec;
  // make_address parses a numeric address and does no name lookup, so a host name fails here.
  auto address = asio::ip::make_address(host, ec);
  if (ec) return fail("could not resolve to any address");
  tcp::acceptor acceptor(executor);
  tcp::endpoint endpoint(address, port);
  open_close_on_exec(acceptor, endpoint.protocol(), ec);
  if (!ec) acceptor.non_blocking(true, ec);
  // Each step runs only if the ones before it succeeded, so ec keeps the first failure. Address
  // reuse has to be set before bind to have an effect there.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(platform::system_error_text(ec));
  return acceptor;
}

// Ends the watcher's wait by closing the listener on its strand, which ends the pending accept.
asio::awaitable<void> close_on_stop(StopReceiver stop, std::shared_ptr<tcp::acceptor> listener) {
  co_await stop.wait();
  auto close = [listener] {
    boost::system::error_code ignored;
    listener->close(ignored);
  };
  asio::post(listener->get_executor(), close);
}

// The body bytes that the route left unread: how many, or unknown when the announced length
// cannot be read (then the connection cannot find the next request).
struct UnreadBody {
  bool unknown = false;
  std::uint64_t bytes = 0;
};

UnreadBody unread_body(const RequestHeaders& headers, std::uint64_t read_by_route) {
  // No content-length header counts as no body.
  if (headers.find("content-length") == headers.end()) return {};
  auto length = request_content_length(headers);
  if (!length) return {true, 0};
  // The subtraction is unsigned, hence the test before it: 1000 announced and 400 read leave 600,
  // while a route that read 1000 or more leaves 0.
  return {false, *length > read_by_route ? *length - read_by_route : 0};
}

// Stops sending, then discards what the peer still sends until it closes or the linger time
// passes, so that a closing answer is read before the connection goes away.
asio::awaitable<void> close_gracefully(tcp::socket& socket, BufferedReader& reader, std::chrono::milliseconds linger) {
  boost::system::error_code ignored;
  // Closing a TCP socket with received bytes still unread can reset the connection and lose an
  // answer the peer has not read yet, hence the drain before the close.
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  // One deadline covers the whole loop, so a peer that keeps sending cannot extend it.
  const auto deadline = BufferedReader::Clock::now() + linger;
  for (;;) {
    reader.consume(reader.buffered().size());
    auto failure = co_await reader.fill(deadline);
    if (failure) break;
  }
  socket.close(ignored);
}

}  // namespace

Result<tcp::acceptor> bind_error_context(Result<tcp::acceptor> bound, std::uint16_t port) {
  if (bound) return bound;
  return fail_with_cause("Failed to bind transfer server on port " + std::to_string(port),
                         text_with_cause(bound.error()));
}

void set_socket_options(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::send_buffer_size(kSocketBufferBytes), ignored);
  socket.set_option(asio::socket_base::receive_buffer_size(kSocketBufferBytes), ignored);
}

asio::awaitable<Status> start_transfer_server(std::shared_ptr<TransferManager> manager, std::uint16_t port) {
  std::optional<StopSender> previous;
  {
    // The slot stays locked until the new instance is in place, so concurrent starts run one after
    // the other and the port test sees the outcome of the one before.
    auto slot = co_await manager->server_slot.lock();
    if (manager->server_port.load() == port) co_return Status{};

    TransferTaskContext context = task_context(*manager);
    auto read_settings = [](TransferStore& store) { return store.load_settings(); };
    Result<Settings> settings = co_await with_store(context, read_settings);
    if (!settings) co_return fail(settings.error());

    asio::any_io_executor strand = task_strand(manager->runtime.executor);
    // A failed bind returns before the slot or the port is touched, so a server already running
    // goes on.
    auto bound = bind_error_context(bind_listener(strand, manager->server_options.bind_address, port), port);
    if (!bound) co_return fail(bound.error());

    auto [sender, receiver] = make_stop_signal();
    TransferServerInstance instance;
    instance.listener = std::make_shared<tcp::acceptor>(std::move(*bound));
    instance.port = port;
    instance.stop = receiver;
    // Each start gets fresh slots: connections left from the previous listener do not count
    // against this one.
    instance.connection_slots = std::make_shared<ConnectionSlots>();
    // The directory is shared, not copied, so a change of the download directory reaches a running
    // server at the next request.
    instance.receive_dir = manager->download_dir;
    instance.context = std::move(context);
    instance.server_device_id = settings->device_id;
    instance.options = manager->server_options;

    // The old sender is taken out here but used only after the block, once the lock is released
    // and the new server is recorded. On a first start there is none.
    previous = std::move(*slot);
    *slot = std::move(sender);
    manager->server_port.store(port);

    asio::co_spawn(strand, close_on_stop(receiver, instance.listener), ReportEscapedException{"transfer server stop"});
    asio::co_spawn(strand, accept_transfer_connections(std::move(instance)),
                   ReportEscapedException{"transfer accept loop"});
  }
  if (previous) previous->send();
  co_return Status{};
}

asio::awaitable<Status> start_transfer_server_from_settings(std::shared_ptr<TransferManager> manager) {
  TransferTaskContext context = task_context(*manager);
  auto read_settings = [](TransferStore& store) { return store.load_settings(); };
  Result<Settings> settings = co_await with_store(context, read_settings);
  if (!settings) co_return fail(settings.error());
  co_return co_await start_transfer_server(std::move(manager), settings->transfer_port);
}

asio::awaitable<void> accept_transfer_connections(TransferServerInstance instance) {
  Console& console = *instance.context.runtime.console;
  const std::string port_text = std::to_string(instance.port);
  console.out("Transfer server started on port " + port_text);
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  for (;;) {
    if (instance.stop.stopped()) break;
    asio::any_io_executor connection_strand = task_strand(instance.context.runtime.executor);
    AcceptedSocket accepted = co_await accept_close_on_exec(*instance.listener, connection_strand);
    auto& [ec, socket] = accepted;
    // A stop closes the listener, so the pending accept ends with an error; testing for the stop
    // first keeps that from being logged and retried as a failure.
    if (instance.stop.stopped()) break;
    if (ec) {
      console.err("Failed to accept transfer connection: " + ec.message());
      // The pause keeps a lasting failure, such as running out of descriptors, from turning the
      // loop into a busy spin.
      pause.expires_after(kAcceptRetryPause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    boost::system::error_code peer_ec;
    // With an error code this does not throw when the peer has already gone; the endpoint is then
    // the default one.
    tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    ConnectionSlots::Entry entry = instance.connection_slots->enter(peer.address().to_string(), connection_strand);
    if (entry.refused()) {
      console.err("Rejected transfer connection from " + endpoint_text(peer) + ": connection limit reached");
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    console.out("Transfer connection from " + endpoint_text(peer));
    asio::co_spawn(connection_strand,
                   handle_transfer_connection(std::move(socket), peer, std::move(entry), instance.context,
                                              instance.receive_dir, instance.server_device_id, instance.options),
                   ReportEscapedException{"transfer connection"});
  }
  console.out("Transfer server stopped on port " + port_text);
  boost::system::error_code ignored;
  instance.listener->close(ignored);
}

asio::awaitable<void> handle_transfer_connection(tcp::socket socket, tcp::endpoint peer, ConnectionSlots::Entry entry,
                                                 TransferTaskContext context,
                                                 std::shared_ptr<AsyncShared<std::filesystem::path>> receive_dir,
                                                 std::string server_device_id, TransferServerOptions options) {
  // A connection beyond its address's share waits here, unread, for a slot of that address; the
  // wait counts against the time its first request line is given.
  const auto accepted = BufferedReader::Clock::now();
  // Without a slot the loop below does not run and the socket is closed with no answer.
  std::optional<ConnectionSlots::Slot> slot = co_await entry.take(options.request_line_timeout);
  TransferServerOptions head_options = options;
  // With a time-out of 10 s and a wait of 3 s, 7 s remain; the min makes a longer wait end at zero
  // instead of going negative.
  head_options.request_line_timeout -= std::min(
      options.request_line_timeout,
      std::chrono::duration_cast<std::chrono::milliseconds>(BufferedReader::Clock::now() - accepted));
  set_socket_options(socket);
  BufferedReader reader(socket);
  const std::string peer_ip = peer.address().to_string();
  for (bool served = false; slot; served = true) {
    std::filesystem::path snapshot;
    {
      auto access = co_await receive_dir->read();
      snapshot = *access;
    }
    // Idle between requests, the connection gives its slot to a newcomer of its address.
    if (served && reader.buffered().empty()) {
      // Bytes already buffered belong to a next request, so only a connection with an empty buffer
      // gets here. False from idle ends the connection.
      if (!slot->idle(socket.native_handle())) break;
      const auto line_deadline = BufferedReader::Clock::now() + options.request_line_timeout;
      auto failure = co_await reader.fill(line_deadline);
      slot->busy();
      if (failure) break;
      // The first byte and the request line share one deadline: with 10 s given and a first byte
      // after 4 s, 6 s remain for the line.
      head_options.request_line_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::max(line_deadline - BufferedReader::Clock::now(), BufferedReader::Clock::duration::zero()));
    }
    HeadOutcome outcome = co_await read_request_head(reader, head_options);
    // The shortened time-out held for that one head; later heads start from the full options.
    head_options = options;
    if (std::holds_alternative<ConnectionDone>(outcome)) break;
    // A head refused as a whole gets its answer, and the connection ends.
    std::optional<FramingRefused> refused;
    if (std::holds_alternative<HeadTooLarge>(outcome)) refused = FramingRefused{400, kRequestHeadersTooLarge};
    if (const auto* framing = std::get_if<FramingRefused>(&outcome)) refused = *framing;
    if (refused) {
      co_await write_json_response(socket, refused->status, refused->text, false);
      co_await close_gracefully(socket, reader, options.close_linger_timeout);
      break;
    }
    const RequestHead& head = std::get<RequestHead>(outcome);
    // The counter is taken after the head, so the difference after the route is what the route
    // read of the body.
    const std::uint64_t before_route = reader.consumed();
    RouteAnswer answer;
    if (head.parts.size() < 3) {
      answer = RouteAnswer{400, "Bad Request", true};
    } else {
      const Route* route = find_route(head.parts[0], head.parts[1]);
      RouteResult result = not_found();
      if (route != nullptr) {
        RouteInput input{head.headers, reader, peer_ip, snapshot, context, server_device_id, options};
        result = co_await route->handler(input);
      }
      answer = route_answer(result);
      // Failure texts may quote what the peer sent.
      if (answer.status == 500) {
        context.runtime.console->err("Transfer request failed: " + escape_control_chars(result.error().text));
      }
    }
    // A body the route did not read must never be taken for the next request.
    UnreadBody unread = unread_body(head.headers, reader.consumed() - before_route);
    // Small leftovers are drained below; an unreadable length or one past the limit ends the
    // connection instead.
    if (unread.unknown || unread.bytes > kMaxDrainedBodyBytes) answer.keep_alive = false;
    // The answer goes out before the leftover body is drained, so a peer that waits for it is not
    // held up by the drain.
    co_await write_json_response(socket, answer.status, std::move(answer.body), answer.keep_alive);
    if (!answer.keep_alive) {
      co_await close_gracefully(socket, reader, options.close_linger_timeout);
      break;
    }
    if (unread.bytes > 0) {
      auto failure = co_await reader.discard(unread.bytes, BufferedReader::Clock::now() + options.body_timeout);
      if (failure) break;
    }
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace skiff
