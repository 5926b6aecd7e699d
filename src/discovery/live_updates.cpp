/*
 * Keeps the live table, the last-heard stamps and the probe stamps in step as devices answer or
 * fall silent. An answer passes admission, is stamped in `seen_at` and then stored in
 * `live_devices`; a missed probe removes the stamp and clears the online flag, but leaves the
 * record. Locks are released between the steps of an upsert, so the insertion checks the table's
 * cap again. The change event goes out after the locks are released, and only when something
 * visible in the list changed.
 */
#include "discovery/live_updates.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "discovery/device_lists.h"
#include "models/device_rules.h"

namespace skiff {

namespace {

// Far longer than the 3 s for which `select_probe_targets` throttles, so a purged entry could no
// longer have held back a probe.
constexpr std::chrono::seconds kProbeLifetime{120};

// A newer `last_seen` alone does not count, so a device that merely repeats itself raises no
// event. A stored offline record does count, because it is about to come back.
bool differs_for_list(const Device& stored, const Device& incoming) {
  return stored.device_name != incoming.device_name || stored.device_type != incoming.device_type ||
         stored.ip != incoming.ip || stored.port != incoming.port || !stored.is_online;
}

}  // namespace

// A known or easily placed id needs only the read lock. Otherwise the saved ids are loaded with no
// lock held, and then old entries are dropped under both write locks. Nothing is inserted here.
bool detail::admit_live_entry(DiscoveryService& service, const std::string& device_id, const std::string& ip) {
  // At least 1, so that the subtractions below cannot wrap: a cap of 1 gives a `keep` of 0.
  const std::size_t cap = std::max<std::size_t>(service.options.max_live_devices, 1);
  const std::size_t per_address = std::max<std::size_t>(service.options.max_live_devices_per_address, 1);
  auto same_address = [&](const LiveTable& live) {
    return static_cast<std::size_t>(
        std::count_if(live.begin(), live.end(), [&](const auto& entry) { return entry.second.ip == ip; }));
  };
  // A known id passes even when the table is full, and it skips the count over the whole table.
  auto has_room = [&](const LiveTable& live) {
    return live.contains(device_id) || (live.size() < cap && same_address(live) < per_address);
  };
  if (service.live_devices.read(has_room)) return true;

  std::unordered_set<std::string> saved;
  if (service.options.saved_device_ids) {
    auto ids = service.options.saved_device_ids();
    // Without the saved ids a saved device could be dropped, so the newcomer is turned away
    // instead.
    if (!ids) return false;
    saved = std::move(*ids);
  }
  Instant now = service.now();
  // Make room for a batch of newcomers, so that a full table is not trimmed on every datagram.
  const std::size_t keep = cap - std::max<std::size_t>(cap / 8, 1);
  // With the defaults, a full table of 4,096 shrinks to 3,584 and an address with 16 entries to
  // 12.
  const std::size_t keep_per_address = per_address - std::max<std::size_t>(per_address / 4, 1);
  std::vector<std::string> dropped;
  bool room = service.live_devices.write([&](LiveTable& live) {
    service.seen_at.write([&](InstantTable& seen) {
      // Unsaved entries, offline ones first, then the least recently heard: ids that a flood
      // keeps present must not lock out a device that starts later.
      auto drop_oldest = [&](bool only_this_address, std::size_t keep_count) {
        std::vector<std::tuple<bool, Instant, std::string>> candidates;
        std::size_t counted = 0;
        for (const auto& [id, device] : live) {
          if (only_this_address && device.ip != ip) continue;
          // Counted before the saved check: saved devices use up places but never become
          // candidates, so trimming can end above `keep_count`.
          ++counted;
          if (saved.contains(id)) continue;
          auto it = seen.find(id);
          std::optional<Instant> stamp = it == seen.end() ? std::nullopt : std::optional<Instant>(it->second);
          candidates.emplace_back(is_present(stamp, device.device_type, now), stamp.value_or(Instant::min()), id);
        }
        // `false` sorts before `true`, so absent devices go first, then the older stamps. A
        // missing stamp counts as the earliest instant, and the id settles ties.
        std::sort(candidates.begin(), candidates.end());
        for (const auto& [present, stamp, id] : candidates) {
          if (counted <= keep_count) break;
          live.erase(id);
          seen.erase(id);
          dropped.push_back(id);
          --counted;
        }
      };
      // The crowded address is trimmed first; that may already bring the table below its cap and
      // spare the others.
      if (same_address(live) >= per_address) drop_oldest(true, keep_per_address);
      if (live.size() >= cap) drop_oldest(false, keep);
    });
    // Asked again under the write lock, since other tasks may have changed the table and saved
    // devices may have left no room.
    return has_room(live);
  });
  // Done after both locks are released: `select_probe_targets` takes `probed_at` before `seen_at`,
  // and the opposite order here could deadlock.
  if (!dropped.empty()) {
    service.probed_at.write([&](InstantTable& probed) {
      for (const auto& id : dropped) probed.erase(id);
    });
  }
  return room;
}

void upsert_discovered_device(DiscoveryService& service, Device device) {
  device.device_type = normalize_device_type(device.device_type);
  if (is_device_forgotten(service, device.device_id)) return;
  if (!detail::admit_live_entry(service, device.device_id, device.ip)) return;
  const std::string id = device.device_id;
  // Stamped before the record is stored, because a record without a stamp would look like the
  // oldest to a concurrent trim.
  service.seen_at.write([&](InstantTable& seen) { seen[id] = service.now(); });
  const std::size_t cap = std::max<std::size_t>(service.options.max_live_devices, 1);
  enum class Kind { kNew, kChanged, kUnchanged, kNoRoom };
  Kind kind = service.live_devices.write([&](LiveTable& live) {
    auto it = live.find(id);
    if (it == live.end()) {
      if (live.size() >= cap) return Kind::kNoRoom;
      live.emplace(id, std::move(device));
      return Kind::kNew;
    }
    Kind k = differs_for_list(it->second, device) ? Kind::kChanged : Kind::kUnchanged;
    it->second = std::move(device);
    return k;
  });
  if (kind == Kind::kNoRoom) {
    // Another task filled the last place meanwhile: the stamp must not outlive the record.
    service.seen_at.write([&](InstantTable& seen) { seen.erase(id); });
    return;
  }
  if (kind == Kind::kNew || kind == Kind::kChanged) emit_devices_changed(service);
}

// Both tables stay locked throughout, so no newer stamp can slip in between the check and the
// change. A repeated failure finds neither a stamp nor an online record and raises no event.
void mark_device_unreachable(DiscoveryService& service, const std::string& device_id, Instant probe_started) {
  bool changed = service.live_devices.write([&](LiveTable& live) {
    return service.seen_at.write([&](InstantTable& seen) {
      auto stamp = seen.find(device_id);
      // For a probe started at 10.0 s, a stamp of 10.4 s keeps the device online, while a stamp of
      // exactly 10.0 s does not.
      if (stamp != seen.end() && stamp->second > probe_started) return false;
      bool removed = false;
      if (stamp != seen.end()) {
        seen.erase(stamp);
        removed = true;
      }
      bool was_online = false;
      auto entry = live.find(device_id);
      if (entry != live.end()) {
        was_online = entry->second.is_online;
        entry->second.is_online = false;
      }
      return removed || was_online;
    });
  });
  if (changed) emit_devices_changed(service);
}

void purge_stale_probes(InstantTable& probed_at, Instant now) {
  std::erase_if(probed_at, [&](const auto& entry) { return age_at(now, entry.second) >= kProbeLifetime; });
}

}  // namespace skiff
