#pragma once

// The discovery service: the identity this device announces, the tables in which the receive
// loop and the reachability probes record what they learn about peers, the devices the user
// deleted in this run, and the two UDP sockets of port 7890.
//
// Tables and the name sit behind reader/writer locks that are held only for the lookups and
// updates of one step. Lock order where two are held together: `live_devices` before
// `seen_at`, and `probed_at` before `seen_at`. No lock is held across network I/O, a pause or
// an event.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "discovery/detail/guarded.h"
#include "discovery/network.h"
#include "models/peer_messages.h"
#include "models/protocol.h"
#include "models/records.h"
#include "util/events.h"
#include "util/result.h"

namespace skiff {

using MonoClock = std::chrono::steady_clock;
using Instant = MonoClock::time_point;
using InstantTable = std::unordered_map<std::string, Instant>;
using LiveTable = std::unordered_map<std::string, Device>;

// Anyone on the network can make up device ids; past this many live entries the oldest
// offline ones that are not saved devices make room, and a newcomer that finds no room is
// not recorded.
inline constexpr std::size_t kMaxLiveDevices = 4096;
// One machine runs one instance; more ids from one address are made up.
inline constexpr std::size_t kMaxLiveDevicesPerAddress = 16;
inline constexpr int kGoodbyeRounds = 8;
inline constexpr std::chrono::milliseconds kGoodbyePause{50};
inline constexpr std::chrono::seconds kAnnouncePeriod{1};

struct DiscoveryOptions {
  // The port that the receive socket binds and every datagram is sent to.
  std::uint16_t port = kDiscoveryPort;
  // The address both sockets bind; tests give each instance its own loopback address.
  boost::asio::ip::address_v4 bind_address = boost::asio::ip::address_v4::any();
  NetworkView network = NetworkView::system();
  // Replaces `broadcast_targets` when set; unit tests point it at loopback peers so that
  // nothing is broadcast from the machine's own network.
  std::function<std::vector<boost::asio::ip::udp::endpoint>(bool wifi_only)> targets;
  // The monotonic clock of every presence decision; tests drive it by hand.
  std::function<Instant()> clock;
  // Ids of the devices saved in the database; they are never dropped to make room. When they
  // cannot be read, nothing is dropped.
  std::function<Result<std::unordered_set<std::string>>()> saved_device_ids;
  std::size_t max_live_devices = kMaxLiveDevices;
  std::size_t max_live_devices_per_address = kMaxLiveDevicesPerAddress;
  // Where the discovery lines go ("Discovered device: ...", send and receive failures).
  std::shared_ptr<Console> console = std::make_shared<Console>();
};

struct DiscoveryService {
  DiscoveryService(boost::asio::any_io_executor executor, DiscoveryOptions options);
  DiscoveryService(const DiscoveryService&) = delete;
  DiscoveryService& operator=(const DiscoveryService&) = delete;

  Instant now() const { return options.clock ? options.clock() : MonoClock::now(); }
  std::vector<boost::asio::ip::udp::endpoint> broadcast_targets_now(bool wifi) const;

  boost::asio::any_io_executor executor;
  std::shared_ptr<EventSink> events;
  std::string device_id;
  std::string device_type = kLocalDeviceType;
  detail::Guarded<std::string> device_name;
  std::atomic<std::uint16_t> transfer_port{0};
  detail::Guarded<LiveTable> live_devices;
  detail::Guarded<InstantTable> seen_at;
  detail::Guarded<InstantTable> probed_at;
  detail::Guarded<InstantTable> offline_at;
  detail::Guarded<std::unordered_set<std::string>> forgotten_devices;
  // Read by the receive loop alone.
  boost::asio::ip::udp::socket recv_socket;
  // Shared by the announcer, the receive loop's replies and the commands' announcements and
  // goodbyes, which run on several threads: every send goes through `send_datagram`.
  boost::asio::ip::udp::socket send_socket;
  std::mutex send_mutex;
  std::atomic<bool> wifi_only{false};
  DiscoveryOptions options;
};

// An IPv4 UDP socket bound to the discovery port with address reuse, broadcasting allowed and
// non-blocking mode. Address reuse only: never port sharing.
Result<boost::asio::ip::udp::socket> bind_discovery_socket(boost::asio::any_io_executor executor,
                                                           const DiscoveryOptions& options);

Result<std::shared_ptr<DiscoveryService>> create_discovery_service(boost::asio::any_io_executor executor,
                                                                   std::shared_ptr<EventSink> events,
                                                                   std::string device_id, std::string device_name,
                                                                   std::uint16_t transfer_port,
                                                                   DiscoveryOptions options = {});

// Starts the announcer and then the receive loop as detached tasks on the service's executor.
Status start_discovery_loops(const std::shared_ptr<DiscoveryService>& service);

void set_local_device_name(DiscoveryService& service, std::string name);
std::string local_device_name(const DiscoveryService& service);
// The name, or the empty text when a writer holds the lock at this instant.
std::string try_local_device_name(const DiscoveryService& service);

bool is_device_forgotten(const DiscoveryService& service, std::string_view device_id);
void forget_device(DiscoveryService& service, const std::string& device_id);
void unforget_device(DiscoveryService& service, const std::string& device_id);
void clear_forgotten_devices(DiscoveryService& service);
void toggle_live_favorite(DiscoveryService& service, const std::string& device_id);

// The datagram this device sends: its identity, the local address, the advertised transfer
// port and the current time in Unix seconds.
DiscoveryMessage build_discovery_message(const DiscoveryService& service, std::string type, bool wifi_only);

// The goodbye's targets: the broadcast targets, then every parseable, specified live address
// that passes the Wi-Fi restriction, each once, on `port`.
std::vector<boost::asio::ip::udp::endpoint> goodbye_targets(std::vector<boost::asio::ip::udp::endpoint> broadcast,
                                                            const std::vector<std::string>& live_ips, bool wifi_only,
                                                            const NetworkView& network, std::uint16_t port);

// One datagram on the send socket, one send at a time; the send's error, if any.
boost::system::error_code send_datagram(DiscoveryService& service, std::string_view bytes,
                                        const boost::asio::ip::udp::endpoint& target);

// One message of type `type` to all its targets; a failed send is printed and skipped.
Status send_discovery_message(DiscoveryService& service, std::string_view type);

// The goodbye, 8 times with 50 ms between repetitions.
boost::asio::awaitable<Status> broadcast_offline(std::shared_ptr<DiscoveryService> service);
// The same on the calling thread, for the exit path when the runtime may already be gone.
Status broadcast_offline_blocking(DiscoveryService& service);

boost::asio::awaitable<void> broadcast_announce_loop(std::shared_ptr<DiscoveryService> service);

}  // namespace skiff
