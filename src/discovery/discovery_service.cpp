/*
 * Runs the sending side of device discovery over UDP and keeps the service's in-memory device
 * tables. create_discovery_service binds a receive and a send socket and fills in the service,
 * after which start_discovery_loops spawns the announce and receive loops, each holding a shared
 * pointer that keeps the service alive. Outgoing messages are built from the current name, port
 * and address, turned into JSON and sent to each target through send_datagram, which lets one
 * sender at a time use the socket. Send failures go to the console and do not stop the loop or the
 * remaining targets.
 */
#include "discovery/discovery_service.h"

#include <algorithm>
#include <exception>
#include <set>
#include <thread>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "discovery/receive_loop.h"
#include "models/protocol.h"
#include "platform/system_error.h"
#include "util/async_runtime.h"
#include "util/close_on_exec.h"
#include "util/repeating_failure.h"
#include "util/task_strand.h"

namespace skiff {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using ip::udp;

namespace {

// Each step of a socket's set-up in order; the first failure closes the socket and is answered.
Status configure(udp::socket& socket, bool reuse_address, const udp::endpoint& bind_to) {
  // One error code runs through the whole chain: once it is set, each later step is skipped and
  // the first failure is the one reported.
  boost::system::error_code ec;
  open_close_on_exec(socket, udp::v4(), ec);
  // Has to come before bind, because the option affects how the address is claimed.
  if (!ec && reuse_address) socket.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) socket.bind(bind_to, ec);
  // Without this option the system refuses to send to a broadcast address.
  if (!ec) socket.set_option(asio::socket_base::broadcast(true), ec);
  // A send that cannot proceed at once then returns an error instead of stalling the caller.
  if (!ec) socket.non_blocking(true, ec);
  if (ec) {
    // A separate code, so that closing does not overwrite the error about to be reported.
    boost::system::error_code ignored;
    socket.close(ignored);
    return fail(platform::system_error_text(ec));
  }
  return {};
}

// Tries all targets even when some fail, and reports failures only to the console.
void send_to_targets(DiscoveryService& service, const std::string& bytes, const std::vector<udp::endpoint>& targets,
                     std::string_view error_prefix, Console& console) {
  // A target that keeps failing (a link that is down) is reported when it starts and when it
  // stops, each target on its own.
  std::set<std::string, std::less<>> tried;
  for (const auto& target : targets) {
    const boost::system::error_code ec = send_datagram(service, bytes, target);
    // This text is the key for both reporting and clearing, so the two calls must use the same
    // string. The prefix keeps announce failures apart from those of other messages.
    const std::string failure = std::string(error_prefix) + format_endpoint(target);
    if (ec) {
      err_repeating(console, failure, failure + ": " + platform::system_error_text(ec));
    } else {
      repeating_cleared(console, failure);
    }
    tried.insert(failure);
  }
  // The set holds successful and failed targets alike, so what remains under this prefix belongs
  // to targets no longer in the list, such as those of a link that went away.
  repeating_cleared_except(console, error_prefix, tried);
}

std::vector<udp::endpoint> offline_targets(DiscoveryService& service, bool wifi) {
  // Only the addresses are copied out, so the lock is released before the network is examined for
  // targets.
  std::vector<std::string> ips = service.live_devices.read([](const LiveTable& live) {
    std::vector<std::string> out;
    out.reserve(live.size());
    for (const auto& [id, device] : live) out.push_back(device.ip);
    return out;
  });
  return goodbye_targets(service.broadcast_targets_now(wifi), ips, wifi, service.options.network, service.options.port);
}

}  // namespace

// The sockets start out unopened; create_discovery_service moves the configured ones in.
DiscoveryService::DiscoveryService(asio::any_io_executor ex, DiscoveryOptions opts)
    : executor(ex), recv_socket(ex), send_socket(ex), options(std::move(opts)) {}

std::vector<udp::endpoint> DiscoveryService::broadcast_targets_now(bool wifi) const {
  // A target function in the options takes the place of the network lookup entirely.
  if (options.targets) return options.targets(wifi);
  return broadcast_targets(wifi, options.network, options.port);
}

// Address reuse is on, so the bind can succeed while another socket that also allows reuse holds
// the port, as far as the system permits it.
Result<udp::socket> bind_discovery_socket(asio::any_io_executor executor, const DiscoveryOptions& options) {
  udp::socket socket(executor);
  auto status = configure(socket, true, udp::endpoint(options.bind_address, options.port));
  if (!status) return tl::unexpected(status.error());
  return socket;
}

Result<std::shared_ptr<DiscoveryService>> create_discovery_service(asio::any_io_executor executor,
                                                                   std::shared_ptr<EventSink> events,
                                                                   std::string device_id, std::string device_name,
                                                                   std::uint16_t transfer_port,
                                                                   DiscoveryOptions options) {
  auto recv = bind_discovery_socket(executor, options);
  if (!recv) return tl::unexpected(recv.error());
  udp::socket send(executor);
  // The send socket gets no address reuse: the system picks its port.
  auto status = configure(send, false, udp::endpoint(options.bind_address, 0));
  if (!status) {
    boost::system::error_code ignored;
    // Gives the discovery port back when the second socket cannot be set up.
    recv->close(ignored);
    return tl::unexpected(status.error());
  }
  // The options are moved away here, so both sockets, which read the bind address from them, have
  // to be configured first.
  auto service = std::make_shared<DiscoveryService>(executor, std::move(options));
  service->events = std::move(events);
  // Set before the loops start and read by them without a lock, so it must not change while they
  // run.
  service->device_id = std::move(device_id);
  service->device_name.write([&](std::string& name) { name = std::move(device_name); });
  service->transfer_port.store(transfer_port);
  service->recv_socket = std::move(*recv);
  service->send_socket = std::move(send);
  return service;
}

Status start_discovery_loops(const std::shared_ptr<DiscoveryService>& service) {
  // The loops never end on their own; an exception escaping one is reported, not dropped.
  std::shared_ptr<Console> console = service->options.console;
  // The handler holds the console by its own shared pointer, so it can still report after the
  // service is gone. Success from this function only means both loops were spawned; a later
  // failure reaches the console alone.
  spawn_task(service->executor, broadcast_announce_loop(service), [console](std::exception_ptr e) {
    report_escaped_exception(e, "Discovery announce loop stopped", *console);
  });
  spawn_task(service->executor, discovery_receive_loop(service), [console](std::exception_ptr e) {
    report_escaped_exception(e, "Discovery receive loop stopped", *console);
  });
  return {};
}

void set_local_device_name(DiscoveryService& service, std::string name) {
  service.device_name.write([&](std::string& current) { current = std::move(name); });
}

std::string local_device_name(const DiscoveryService& service) {
  return service.device_name.copy();
}

// Does not wait for the lock: if it cannot be had at once, the answer is an empty string, which
// callers must not take for the real name.
std::string try_local_device_name(const DiscoveryService& service) {
  return service.device_name.try_copy().value_or(std::string());
}

bool is_device_forgotten(const DiscoveryService& service, std::string_view device_id) {
  // The set is searched by std::string, so the view is copied into one first.
  return service.forgotten_devices.read(
      [&](const std::unordered_set<std::string>& set) { return set.contains(std::string(device_id)); });
}

// The device is marked as forgotten first, so list_discovered_devices and heard_address already
// hide it while the tables are cleared. Each lock is released before the next is taken, so no lock
// order applies, but another thread may see some tables cleared and others not.
void forget_device(DiscoveryService& service, const std::string& device_id) {
  service.forgotten_devices.write([&](auto& set) { set.insert(device_id); });
  service.live_devices.write([&](LiveTable& live) { live.erase(device_id); });
  service.seen_at.write([&](InstantTable& t) { t.erase(device_id); });
  service.offline_at.write([&](InstantTable& t) { t.erase(device_id); });
  service.probed_at.write([&](InstantTable& t) { t.erase(device_id); });
}

// Only lifts the mark. The erased live record and time stamps do not come back; the device has to
// be heard again.
void unforget_device(DiscoveryService& service, const std::string& device_id) {
  service.forgotten_devices.write([&](auto& set) { set.erase(device_id); });
}

void clear_forgotten_devices(DiscoveryService& service) {
  service.forgotten_devices.write([](auto& set) { set.clear(); });
}

void toggle_live_favorite(DiscoveryService& service, const std::string& device_id) {
  // Lookup and flip share one write lock, so two toggles at the same time cannot lose one. An id
  // not in the table is ignored, and only the live record changes.
  service.live_devices.write([&](LiveTable& live) {
    auto it = live.find(device_id);
    if (it != live.end()) it->second.is_favorite = !it->second.is_favorite;
  });
}

// The caller passes the Wi-Fi flag instead of having it read here, so the address in the message
// and the choice of targets can follow the same value.
DiscoveryMessage build_discovery_message(const DiscoveryService& service, std::string type, bool wifi_only) {
  return service.device_name.read([&](const std::string& name) {
    DiscoveryMessage message;
    message.type = std::move(type);
    message.device_id = service.device_id;
    message.device_name = name;
    message.device_type = service.device_type;
    message.ip = resolve_local_ip(wifi_only, service.options.network, *service.options.console);
    message.port = service.transfer_port.load();
    message.timestamp = unix_seconds_now();
    return message;
  });
}

// Adds to the given targets the address of each live device that passes the checks, keeping the
// original ones first. Two devices with the same ip text produce one extra target.
std::vector<udp::endpoint> goodbye_targets(std::vector<udp::endpoint> targets, const std::vector<std::string>& live_ips,
                                           bool wifi_only, const NetworkView& network, std::uint16_t port) {
  for (const auto& text : live_ips) {
    boost::system::error_code ec;
    auto address = ip::make_address(text, ec);
    // Text that is not an address and the unspecified address are skipped without failing the
    // rest.
    if (ec || address.is_unspecified()) continue;
    // Rebuilding from the bytes sets the scope id to 0. The scope takes part in comparisons, so
    // the same address with two scopes would otherwise count as two targets.
    if (address.is_v6()) address = ip::address_v6(address.to_v6().to_bytes(), 0);
    if (!is_on_wifi_subnet(address, wifi_only, network)) continue;
    udp::endpoint target(address, port);
    if (std::find(targets.begin(), targets.end(), target) == targets.end()) targets.push_back(target);
  }
  return targets;
}

boost::system::error_code send_datagram(DiscoveryService& service, std::string_view bytes,
                                        const udp::endpoint& target) {
  boost::system::error_code ec;
  // The announce loop and a goodbye may send from different threads, and a socket object must not
  // be used by both at once. The send is synchronous, so the bytes need to live only until this
  // call returns.
  std::lock_guard lock(service.send_mutex);
  service.send_socket.send_to(asio::buffer(bytes), target, 0, ec);
  return ec;
}

// Returns success even if some or all sends failed, as those are reported per target on the
// console.
Status send_discovery_message(DiscoveryService& service, std::string_view type) {
  // Read once, so a change of the setting during the call cannot mix an address for one mode with
  // targets for the other.
  bool wifi = service.wifi_only.load();
  DiscoveryMessage message = build_discovery_message(service, std::string(type), wifi);
  std::string bytes = discovery_message_to_json(message);
  // A goodbye also goes straight to the addresses of known live devices; other types use only the
  // broadcast targets.
  std::vector<udp::endpoint> targets =
      type == kDiscoveryOffline ? offline_targets(service, wifi) : service.broadcast_targets_now(wifi);
  send_to_targets(service, bytes, targets, "Discovery send error to ", *service.options.console);
  return {};
}

// The shared pointer is taken by value, so the service survives the suspensions between rounds.
asio::awaitable<Status> broadcast_offline(std::shared_ptr<DiscoveryService> service) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int round = 0; round < kGoodbyeRounds; ++round) {
    auto status = send_discovery_message(*service, kDiscoveryOffline);
    if (!status) co_return status;
    // Pauses fall only between rounds: three rounds, for instance, would have two pauses and end
    // right after the last send.
    if (round + 1 < kGoodbyeRounds) {
      timer.expires_after(kGoodbyePause);
      boost::system::error_code ec;
      // The wait's error lands in ec instead of being thrown and is not examined, so a wait that
      // ends early just brings the next round forward.
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  co_return Status{};
}

// Sends the same rounds as broadcast_offline but sleeps on the calling thread, so it works without
// a running executor and must not be called where blocking would hold up other tasks.
Status broadcast_offline_blocking(DiscoveryService& service) {
  for (int round = 0; round < kGoodbyeRounds; ++round) {
    auto status = send_discovery_message(service, kDiscoveryOffline);
    if (!status) return status;
    if (round + 1 < kGoodbyeRounds) std::this_thread::sleep_for(kGoodbyePause);
  }
  return {};
}

asio::awaitable<void> broadcast_announce_loop(std::shared_ptr<DiscoveryService> service) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Name, Wi-Fi flag and port are read anew in each round, so a change shows in the next
    // announcement. The name is copied, so its lock is not held during the address lookup or the
    // sends.
    std::string name = local_device_name(*service);
    bool wifi = service->wifi_only.load();
    DiscoveryMessage message;
    message.type = kDiscoveryAnnounce;
    message.device_id = service->device_id;
    message.device_name = std::move(name);
    message.device_type = service->device_type;
    message.ip = resolve_local_ip(wifi, service->options.network, *service->options.console);
    message.port = service->transfer_port.load();
    message.timestamp = unix_seconds_now();
    std::string bytes = discovery_message_to_json(message);
    send_to_targets(*service, bytes, service->broadcast_targets_now(wifi), "Broadcast error to ",
                    *service->options.console);
    // The wait comes after the sends, so the first announcement goes out at once and the time
    // spent sending adds to the period.
    timer.expires_after(kAnnouncePeriod);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // An aborted wait is the way out of the loop; any other result leads to the next announcement.
    if (ec == asio::error::operation_aborted) co_return;
  }
}

}  // namespace skiff
