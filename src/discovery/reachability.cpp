/*
 * Finds the devices that have been silent for a while, probes them concurrently and applies the
 * outcomes to the live tables. `refresh_device_reachability` takes one start instant, lets
 * `select_probe_targets` filter the devices and note the probes, and spawns one task per target.
 * The reports come back through a channel and are applied one by one, in order of arrival. The
 * start instant travels with each report, so that a device heard from during its probe is not
 * taken offline.
 */
#include "discovery/reachability.h"

#include <algorithm>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "discovery/detail/peer_input.h"
#include "discovery/device_lists.h"
#include "discovery/live_updates.h"
#include "discovery/receive_loop.h"
#include "models/device_rules.h"
#include "models/ids.h"
#include "util/task_strand.h"
#include "util/text.h"

namespace skiff {

namespace asio = boost::asio;

namespace {

// Announcements go out every second, so a device is due once about three of them are missing;
// Android devices get five.
constexpr std::chrono::seconds kDueAfter{3};
constexpr std::chrono::seconds kAndroidDueAfter{5};
constexpr std::chrono::seconds kProbeThrottle{3};
constexpr std::chrono::seconds kAndroidGrace{5};

bool is_android(std::string_view kind) {
  return equals_ignore_ascii_case(kind, "android");
}

// The error-code overload turns bad text into `false`; the throwing overload used later is reached
// only by text that passed here.
bool parses_as_address(const std::string& text) {
  boost::system::error_code ec;
  asio::ip::make_address(text, ec);
  return !ec;
}

// Each probe answers exactly once: a report, or none when the probe ended abnormally.
using ReportChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<ProbeReport>)>;

}  // namespace

// `force` lifts only the silence and throttle tests; the other filters still hold. The `probed_at`
// write lock covers the whole selection, so two unforced refreshes at the same moment cannot both
// pick a device.
std::vector<ProbeTarget> select_probe_targets(DiscoveryService& service, const std::vector<Device>& devices, bool force,
                                              Instant started) {
  bool wifi = service.wifi_only.load();
  // The ids are copied out so that this lock is released before `probed_at` and `seen_at` are
  // taken together.
  std::vector<std::string> recently_offline = service.offline_at.write([&](InstantTable& marks) {
    purge_expired_offline_marks(marks, started);
    std::vector<std::string> ids;
    for (const auto& [id, stamp] : marks) ids.push_back(id);
    return ids;
  });
  auto forgotten = service.forgotten_devices.copy();
  std::vector<ProbeTarget> targets;
  service.probed_at.write([&](InstantTable& probed) {
    purge_stale_probes(probed, started);
    service.seen_at.read([&](const InstantTable& seen) {
      for (const auto& device : devices) {
        const std::string& id = device.device_id;
        if (id == service.device_id || forgotten.contains(id)) continue;
        if (std::find(recently_offline.begin(), recently_offline.end(), id) != recently_offline.end()) continue;
        std::string_view trimmed = trim_unicode_whitespace(device.ip);
        if (trimmed.empty() || trimmed == "0.0.0.0" || device.port == 0) continue;
        if (!parses_as_address(device.ip)) continue;
        if (!is_on_wifi_subnet(asio::ip::make_address(device.ip), wifi, service.options.network)) continue;
        // The list may hold an id twice; the first entry that passes the filters wins, even under
        // `force`.
        bool taken =
            std::any_of(targets.begin(), targets.end(), [&](const ProbeTarget& t) { return t.device.device_id == id; });
        if (taken) continue;
        auto seen_it = seen.find(id);
        bool android = is_android(device.device_type);
        // Heard 4 s ago, a desktop is due and an Android device is not. A device without a stamp
        // is due at once.
        bool due =
            seen_it == seen.end() || age_at(started, seen_it->second) >= (android ? kAndroidDueAfter : kDueAfter);
        if (!due && !force) continue;
        auto probed_it = probed.find(id);
        bool throttled = probed_it != probed.end() && age_at(started, probed_it->second) < kProbeThrottle;
        if (throttled && !force) continue;
        // Noted for forced probes too, so one of them also holds back unforced probes for the next
        // 3 s.
        probed[id] = started;
        // Only a forced probe can get this grace, since an Android device heard less than 5 s ago
        // is not due otherwise. A failed probe then leaves its state alone.
        bool grace = android && seen_it != seen.end() && age_at(started, seen_it->second) < kAndroidGrace;
        targets.push_back(ProbeTarget{device, started, !grace});
      }
    });
  });
  return targets;
}

// Sorts a report into three cases: no usable answer, an answer from the device that was asked, and
// an answer from a different device at that address.
void apply_probe_report(DiscoveryService& service, const ProbeReport& report) {
  if (!report.health) {
    if (report.offline_on_failure) mark_device_unreachable(service, report.device.device_id, report.started_at);
    return;
  }
  const DeviceHealth& health = *report.health;
  // A health answer names a device as a datagram does: the same rules for its id and name.
  if (!is_valid_transfer_id(health.device_id)) {
    // An answer with an invalid id says nothing reliable about the device, so it counts as no
    // answer, grace included.
    if (report.offline_on_failure) mark_device_unreachable(service, report.device.device_id, report.started_at);
    return;
  }
  if (health.device_id == report.device.device_id) {
    // Starts from the probed record, so the address that was reached stays, while the name, kind,
    // port and time come from the answer.
    Device device = report.device;
    device.device_name = first_code_points(health.device_name, detail::kMaxPeerNameChars);
    device.device_type = normalize_device_type(health.device_type);
    device.port = health.port;
    device.last_seen = health.timestamp;
    device.is_online = true;
    upsert_discovered_device(service, std::move(device));
    return;
  }
  // Another device now answers at this address, so the expected one is taken offline even under
  // grace; a stamp newer than the probe's start still protects it. The one that answered is then
  // recorded under the probed ip.
  mark_device_unreachable(service, report.device.device_id, report.started_at);
  Device other;
  other.device_id = health.device_id;
  other.device_name = first_code_points(health.device_name, detail::kMaxPeerNameChars);
  other.device_type = normalize_device_type(health.device_type);
  other.ip = report.device.ip;
  other.port = health.port;
  other.last_seen = health.timestamp;
  other.is_online = true;
  upsert_discovered_device(service, std::move(other));
}

// The service pointer and the list are held by value, so they stay valid across the waits below.
asio::awaitable<void> refresh_device_reachability(std::shared_ptr<DiscoveryService> service,
                                                  std::vector<Device> devices, bool force) {
  Instant started = service->now();
  std::vector<ProbeTarget> targets = select_probe_targets(*service, devices, force, started);
  if (targets.empty()) co_return;
  auto executor = co_await asio::this_coro::executor;
  // Room for every report, so that a probe never waits for the refresh (which may be gone).
  auto reports = std::make_shared<ReportChannel>(executor, targets.size());
  // Moving from the elements leaves the vector's size unchanged, and the receiving loop counts by
  // it.
  for (auto& target : targets) {
    spawn_task(executor, probe_device_health(std::move(target)),
               [reports](std::exception_ptr error, ProbeReport report) {
                 std::optional<ProbeReport> value;
                 // A probe that threw sends an empty value instead of nothing; otherwise the loop
                 // below would wait for a report that never comes.
                 if (!error) value = std::move(report);
                 reports->try_send(boost::system::error_code{}, std::move(value));
               });
  }
  // One receive per target, in the order in which the probes finish, so a slow peer does not delay
  // the reports of quicker ones.
  for (std::size_t i = 0; i < targets.size(); ++i) {
    auto [ec, report] = co_await reports->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (report) apply_probe_report(*service, *report);
  }
}

}  // namespace skiff
