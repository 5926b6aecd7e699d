// A discovery-only test peer: runs the discovery service of the core library, answers
// "GET /health" on its transfer port, prints every "devices-changed" event, and takes commands
// on standard input:
//
//   list         prints "devices " and the discovered devices as JSON
//   probe ID     probes the listed device ID once ("probe ID reachable HEALTH_ID" or
//                "probe ID unreachable"), then runs a forced refresh for it ("probe-done ID")
//   offline      sends the offline notice ("offline-sent")
//
// On SIGINT or SIGTERM it sends the offline notice once and exits with status 0.
//
// Options: --id ID, --name NAME, --transfer-port PORT (7891).

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "discovery/device_lists.h"
#include "discovery/discovery_service.h"
#include "discovery/health_client.h"
#include "discovery/reachability.h"
#include "models/peer_messages.h"
#include "models/records.h"
#include "util/text.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// say is reached from main and from handlers on both worker threads, so one lock covers text and
// flush together and lines never mix.
std::mutex output_mutex;

// Output to a pipe is fully buffered by default, so the flush after each line is what lets a
// waiting script see it at once.
void say(const std::string& line) {
  std::lock_guard lock(output_mutex);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

class PrintingSink : public skiff::EventSink {
 public:
  void emit(std::string_view name, std::string_view payload_json) override {
    say("event " + std::string(name) + " " + std::string(payload_json));
  }
};

struct Identity {
  std::string id;
  std::string name;
  std::uint16_t port = 7891;
};

// Whole seconds since the Unix epoch from the wall clock, with the fraction dropped.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Answers one request, then ends. Socket and identity are taken by value so that the coroutine
// owns them while suspended; the connection closes when the coroutine's copy of the socket is
// destroyed.
asio::awaitable<void> serve_health(tcp::socket socket, Identity identity) {
  // The cap bounds the request head: if no blank line arrives within 8192 bytes, the read fails
  // and the connection closes without a reply.
  asio::streambuf head(8192);
  boost::system::error_code ec;
  co_await asio::async_read_until(socket, head, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  std::string request(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
  // The space after the path makes the match exact: "GET /health?x=1" or "GET /healthz" falls
  // through to the 404.
  bool is_head = request.starts_with("HEAD /health ");
  std::string reply;
  if (request.starts_with("GET /health ") || is_head) {
    std::string body = skiff::device_health_to_json({identity.id, identity.name, "desktop", identity.port, unix_now()});
    // For HEAD the length still states the size of the body that GET would carry, though the body
    // itself is left out.
    reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + (is_head ? "" : body);
  } else {
    reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nNot found";
  }
  co_await asio::async_write(socket, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> accept_health(tcp::acceptor acceptor, Identity identity) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Each connection gets its own coroutine, so a client that is slow to send its request does
    // not hold up the next accept.
    asio::co_spawn(acceptor.get_executor(), serve_health(std::move(socket), identity), asio::detached);
  }
}

// The last word is the ID the answering host reports about itself, which may differ from the ID
// that was asked for.
std::string probe_line(const std::string& id, const skiff::ProbeReport& report) {
  if (!report.health) return "probe " + id + " unreachable";
  return "probe " + id + " reachable " + report.health->device_id;
}

// Both parameters are copies held in the coroutine frame: the service stays alive across each
// co_await, and the ID outlives the input line it was cut from.
asio::awaitable<void> probe_command(std::shared_ptr<skiff::DiscoveryService> service, std::string id) {
  std::optional<skiff::Device> target;
  for (auto& device : skiff::list_discovered_devices(*service)) {
    if (device.device_id == id) target = device;
  }
  // An ID that is not listed gets only the "unreachable" line; no refresh runs and no "probe-done"
  // follows.
  if (!target) {
    say(probe_line(id, skiff::ProbeReport{}));
    co_return;
  }
  skiff::ProbeTarget probe;
  probe.device = *target;
  probe.started_at = service->now();
  skiff::ProbeReport report = co_await skiff::probe_device_health(std::move(probe));
  say(probe_line(id, report));
  std::vector<skiff::Device> devices;
  devices.push_back(*target);
  // "probe-done" is printed only after this refresh has finished, so a script can use it as the
  // end mark of the command.
  co_await skiff::refresh_device_reachability(service, std::move(devices), true);
  say(std::string("probe-done ") + id);
}

asio::awaitable<void> offline_command(std::shared_ptr<skiff::DiscoveryService> service) {
  skiff::Status status = co_await skiff::broadcast_offline(service);
  say(status ? std::string("offline-sent") : std::string("offline-failed ") + status.error().text);
}

}  // namespace

int main(int argc, char** argv) {
  // With the signal ignored, writing to a pipe whose reader has gone returns an error instead of
  // killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  Identity identity{skiff::new_uuid_v4(), "Discovery Peer", 7891};
  std::vector<std::string> args(argv + 1, argv + argc);
  // Options are read as name and value pairs: with "--id a --transfer-port 7900", i = 0 sets the
  // ID and i = 2 sets the port.
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--id") {
      identity.id = args[i + 1];
    } else if (args[i] == "--name") {
      identity.name = args[i + 1];
    } else if (args[i] == "--transfer-port") {
      identity.port = static_cast<std::uint16_t>(std::stoul(args[i + 1]));
    } else {
      std::fprintf(stderr, "Unknown option %s\n", args[i].c_str());
      return 2;
    }
  }

  asio::io_context context;
  auto sink = std::make_shared<PrintingSink>();
  auto created =
      skiff::create_discovery_service(context.get_executor(), sink, identity.id, identity.name, identity.port);
  if (!created) {
    std::fprintf(stderr, "Failed to start discovery service: %s\n", created.error().text.c_str());
    return 1;
  }
  auto service = *created;

  boost::system::error_code ec;
  tcp::acceptor acceptor(context);
  // Each step runs only if the earlier ones succeeded, so ec keeps the first failure for the
  // message below. Address reuse has to be set before bind to have an effect on it.
  acceptor.open(tcp::v4(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(tcp::endpoint(tcp::v4(), identity.port), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "Failed to bind health server on port %u: %s\n", identity.port, ec.message().c_str());
    return 1;
  }
  asio::co_spawn(context, accept_health(std::move(acceptor), identity), asio::detached);

  // The health port is already listening here, so early connections wait in its backlog until the
  // workers run the accept loop.
  skiff::start_discovery_loops(service);
  say("Discovery service started on port 7890");

  // The offline notice goes out once, then the process ends.
  std::atomic<bool> leaving{false};
  asio::signal_set signals(context, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& error, int) {
    // A cancelled wait reports an error and must not send the notice. exchange returns the
    // previous value, so only the first pass gets through.
    if (error || leaving.exchange(true)) return;
    // The context is stopped in the completion handler, not right after the spawn, so the workers
    // keep running until the broadcast has ended. The captured locals stay valid because main is
    // blocked in join meanwhile.
    asio::co_spawn(context, skiff::broadcast_offline(service), [&](std::exception_ptr, skiff::Status status) {
      if (!status) std::fprintf(stderr, "Failed to announce offline before exit: %s\n", status.error().text.c_str());
      say("offline-sent");
      context.stop();
    });
  });

  // getline blocks, so input has its own thread, which only hands work to the context. End of
  // input ends this thread but not the peer, and unrecognised lines are skipped.
  std::thread commands([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "list") {
        asio::post(context,
                   [&] { say("devices " + skiff::devices_to_json(skiff::list_discovered_devices(*service))); });
      } else if (line.starts_with("probe ")) {
        // "probe " is six characters long, so "probe abc" passes "abc".
        asio::co_spawn(context, probe_command(service, line.substr(6)), asio::detached);
      } else if (line == "offline") {
        asio::co_spawn(context, offline_command(service), asio::detached);
      }
    }
  });
  commands.detach();

  std::vector<std::thread> workers;
  // Two threads run the same context, so separate handlers can execute at the same time.
  for (int i = 0; i < 2; ++i) workers.emplace_back([&] { context.run(); });
  for (auto& worker : workers) worker.join();
  // _Exit skips the usual exit cleanup, including stdio flushing, so standard output is flushed
  // here first.
  std::fflush(stdout);
  // The command thread may still block on standard input: leave without unwinding it.
  std::_Exit(0);
}
