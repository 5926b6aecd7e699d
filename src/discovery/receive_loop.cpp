/*
 * Polls the discovery socket and turns each datagram into presence. The loop receives bytes,
 * handle_discovery_datagram filters and decodes them, and handle_announce or handle_offline
 * updates the shared tables seen_at, probed_at, offline_at and live_devices, one table per locked
 * call. The DatagramOutcome that comes back tells the loop whether to send a reply and whether to
 * wait before the next receive. A goodbye leaves a short mark, so that an announcement still under
 * way does not bring the device straight back.
 */
#include "discovery/receive_loop.h"

#include <array>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "discovery/detail/peer_input.h"
#include "discovery/device_lists.h"
#include "discovery/live_updates.h"
#include "models/device_rules.h"
#include "platform/system_error.h"
#include "models/ids.h"
#include "util/text.h"

namespace skiff {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// An announcement younger than this after a goodbye is ignored: with a goodbye at 10.0 s, one at
// 10.9 s is dropped and one at 11.0 s counts again.
constexpr std::chrono::seconds kOfflineMarkLifetime{1};
// Keeps two devices from answering each other without end, since a reply is itself an
// announcement: the second one finds a fresh seen_at entry and stays silent.
constexpr std::chrono::seconds kReplyThreshold{2};

DatagramOutcome next_at_once() {
  return DatagramOutcome{false, std::nullopt};
}
DatagramOutcome pause_first() {
  return DatagramOutcome{true, std::nullopt};
}

// Clears the sighting and the probe time, sets the mark and keeps the live entry, only switched to
// offline. Listeners hear of it only if the device was online or had a sighting, so a repeated
// goodbye renews the mark without another event.
DatagramOutcome handle_offline(DiscoveryService& service, const DiscoveryMessage& message) {
  Instant now = service.now();
  const std::string& id = message.device_id;
  bool was_seen = service.seen_at.write([&](InstantTable& seen) { return seen.erase(id) > 0; });
  service.probed_at.write([&](InstantTable& probed) { probed.erase(id); });
  service.offline_at.write([&](InstantTable& marks) {
    // Goodbyes of made-up ids must not grow the table without bound: marks live for 1 s.
    if (!marks.contains(id) && marks.size() >= service.options.max_live_devices) {
      purge_expired_offline_marks(marks, now);
      // Leaves only the lambda: with the table full of fresh marks the goodbye goes unmarked, but
      // the live entry below is still set offline.
      if (marks.size() >= service.options.max_live_devices) return;
    }
    marks[id] = now;
  });
  bool was_online = service.live_devices.write([&](LiveTable& live) {
    auto it = live.find(id);
    if (it == live.end()) return false;
    bool online = it->second.is_online;
    it->second.is_online = false;
    // This is the sender's own clock in Unix seconds; the ages in this file are computed from the
    // Instant tables instead.
    it->second.last_seen = message.timestamp;
    return online;
  });
  service.options.console->out("Device announced offline: " + id);
  if (was_online || was_seen) emit_devices_changed(service);
  return next_at_once();
}

// Takes the message by value because the name is moved out of it. A marked id or a full table ends
// the work before seen_at is stamped, so such an announcement earns no reply.
DatagramOutcome handle_announce(DiscoveryService& service, DiscoveryMessage message, const udp::endpoint& source) {
  Instant now = service.now();
  const std::string id = message.device_id;
  bool marked = service.offline_at.write([&](InstantTable& marks) {
    purge_expired_offline_marks(marks, now);
    return marks.contains(id);
  });
  if (marked) return next_at_once();

  // The name and the ip field are the peer's own words: they must not end the line.
  service.options.console->out("Discovered device: " + escape_control_chars(message.device_name) + " at " +
                               escape_control_chars(message.ip) + " from " + format_endpoint(source));

  Device candidate;
  candidate.device_id = id;
  candidate.device_name = std::move(message.device_name);
  candidate.device_type = normalize_device_type(message.device_type);
  candidate.ip = choose_peer_ip(message.ip, source);
  candidate.port = message.port;
  candidate.last_seen = message.timestamp;
  candidate.is_online = true;

  // Has to be read before seen_at is stamped below. A device whose last sighting fell out of its
  // presence window counts as changed even when its fields are the same.
  bool fresh = service.seen_at.read([&](const InstantTable& seen) {
    auto it = seen.find(id);
    return it != seen.end() && age_at(now, it->second) < presence_window(candidate.device_type);
  });

  if (!detail::admit_live_entry(service, id, candidate.ip)) return pause_first();
  // A configured limit of 0 still leaves room for one device.
  const std::size_t cap = std::max<std::size_t>(service.options.max_live_devices, 1);
  // Answers nullopt when a new id finds the table full, true when listeners must be told, and
  // false when nothing but last_seen moved. The size check shares the write lock with the
  // insertion, so the table cannot fill up between the two.
  std::optional<bool> changed = service.live_devices.write([&](LiveTable& live) -> std::optional<bool> {
    auto it = live.find(id);
    if (it == live.end()) {
      if (live.size() >= cap) return std::nullopt;
      live.emplace(id, std::move(candidate));
      return true;
    }
    const Device& stored = it->second;
    // stored refers to the very entry that is overwritten next, so the comparison must come first.
    // last_seen is left out, or every repeated announcement would raise an event.
    bool differs = stored.device_name != candidate.device_name || stored.device_type != candidate.device_type ||
                   stored.ip != candidate.ip || stored.port != candidate.port || !stored.is_online;
    it->second = std::move(candidate);
    return differs || !fresh;
  });
  if (!changed) return pause_first();

  // Judges the old entry before replacing it, and stamps it even when no reply is due. After a
  // sighting at 10 s, an announcement at 11.5 s gets no reply, and neither does one at 13 s, as
  // the entry is then only 1.5 s old.
  bool reply = service.seen_at.write([&](InstantTable& seen) {
    auto it = seen.find(id);
    bool answer = it == seen.end() || age_at(now, it->second) >= kReplyThreshold;
    seen[id] = now;
    return answer;
  });
  if (*changed) emit_devices_changed(service);
  DatagramOutcome outcome = pause_first();
  // Goes to the sender's address at this service's configured port, not to the datagram's source
  // port or the port named in the message.
  if (reply) outcome.reply_to = udp::endpoint(source.address(), service.options.port);
  return outcome;
}

}  // namespace

std::string choose_peer_ip(std::string_view message_ip, const udp::endpoint& source) {
  if (!source.address().is_unspecified()) return source.address().to_string();
  if (!message_ip.empty()) return std::string(message_ip);
  return kFallbackLocalIp;
}

void purge_expired_offline_marks(InstantTable& offline_at, Instant now) {
  std::erase_if(offline_at, [&](const auto& entry) { return age_at(now, entry.second) >= kOfflineMarkLifetime; });
}

// Subnet, form and id are checked before a handler may touch a table. Datagrams from a foreign
// subnet, from this device or from a forgotten one let the loop go on at once; undecodable text, a
// bad id or an unknown type make it pause first.
DatagramOutcome handle_discovery_datagram(DiscoveryService& service, std::string_view bytes,
                                          const udp::endpoint& source) {
  bool wifi = service.wifi_only.load();
  if (!is_on_wifi_subnet(source.address(), wifi, service.options.network)) return next_at_once();
  auto decoded = discovery_message_from_json(bytes);
  if (!decoded) return pause_first();
  DiscoveryMessage message = std::move(*decoded);
  // Ids become table keys and reach the transfer engine; names reach every list and log line.
  if (!is_valid_transfer_id(message.device_id)) return pause_first();
  message.device_name = first_code_points(message.device_name, detail::kMaxPeerNameChars);
  // Without this the device would list itself whenever its own announcement comes back to it.
  if (message.device_id == service.device_id) return next_at_once();
  if (is_device_forgotten(service, message.device_id)) return next_at_once();
  if (message.type == kDiscoveryOffline) return handle_offline(service, message);
  if (message.type == kDiscoveryAnnounce) return handle_announce(service, std::move(message), source);
  return pause_first();
}

void send_discovery_reply(DiscoveryService& service, const udp::endpoint& target) {
  bool wifi = service.wifi_only.load();
  std::string bytes = discovery_message_to_json(build_discovery_message(service, kDiscoveryAnnounce, wifi));
  const boost::system::error_code ec = send_datagram(service, bytes, target);
  if (ec)
    service.options.console->err("Discovery reply error to " + format_endpoint(target) + ": " +
                                 platform::system_error_text(ec));
}

// Runs until its timer wait is cancelled. The shared_ptr parameter lives in the coroutine frame
// and keeps the service alive across every suspension.
asio::awaitable<void> discovery_receive_loop(std::shared_ptr<DiscoveryService> service) {
  std::array<char, kDiscoveryReceiveBuffer> buffer{};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    udp::endpoint source;
    boost::system::error_code ec;
    std::size_t n = service->recv_socket.receive_from(asio::buffer(buffer), source, 0, ec);
    bool pause = true;
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      pause = true;
    } else if (ec) {
      service->options.console->err("Receive error: " + platform::system_error_text(ec));
    } else {
      // The view points into buffer, which the next receive overwrites, so whatever outlives this
      // turn must be a copy.
      DatagramOutcome outcome = handle_discovery_datagram(*service, std::string_view(buffer.data(), n), source);
      if (outcome.reply_to) send_discovery_reply(*service, *outcome.reply_to);
      pause = outcome.pause;
    }
    if (pause) {
      timer.expires_after(kReceiveIdlePause);
      boost::system::error_code wait_ec;
      // redirect_error puts a cancellation into wait_ec instead of throwing it, which lets the
      // loop end quietly on the next line.
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
      if (wait_ec == asio::error::operation_aborted) co_return;
    } else {
      // Goes on at once, but lets other work on this thread run between datagrams of a burst.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }
}

}  // namespace skiff
