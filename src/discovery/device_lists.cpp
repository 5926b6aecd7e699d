/*
 * Works out which devices count as online, takes snapshots of the live table and folds discovered
 * and saved records into one list. Functions that take the service read its tables under short
 * locks and hand back copies, while the list functions work on plain vectors and need no lock.
 * Presence in a snapshot comes from the time stamps, not from the flag stored in the record. Both
 * list mergers go through merge_record_into, so one rule decides which identity fields survive.
 */
#include "discovery/device_lists.h"

#include <exception>

#include "discovery/detail/peer_input.h"
#include "models/device_rules.h"
#include "util/text.h"

namespace skiff {

std::chrono::seconds presence_window(std::string_view device_type) {
  return equals_ignore_ascii_case(device_type, "android") ? std::chrono::seconds(120) : std::chrono::seconds(30);
}

// A stamp may be written after the caller read its clock, so a later stamp counts as age zero and
// the device as fresh.
MonoClock::duration age_at(Instant now, Instant stamp) {
  return now > stamp ? now - stamp : MonoClock::duration::zero();
}

bool is_present(const std::optional<Instant>& stamp, std::string_view device_type, Instant now) {
  return stamp.has_value() && age_at(now, *stamp) < presence_window(device_type);
}

std::vector<Device> list_discovered_devices(const DiscoveryService& service) {
  // Read once, so that all devices are judged against the same instant.
  Instant now = service.now();
  // Copied up front, so the lock on this set is released before the two table locks are taken.
  auto forgotten = service.forgotten_devices.copy();
  std::vector<Device> out;
  // live_devices is locked outside and seen_at inside; other code that nests these two must keep
  // this order, or two threads could block each other.
  service.live_devices.read([&](const LiveTable& live) {
    service.seen_at.read([&](const InstantTable& seen) {
      out.reserve(live.size());
      for (const auto& [key, device] : live) {
        if (forgotten.contains(device.device_id)) continue;
        Device copy = device;
        auto it = seen.find(device.device_id);
        // A device without a stamp is offline. Only the copy is changed; the record in the live
        // table keeps its own flag.
        copy.is_online =
            is_present(it == seen.end() ? std::nullopt : std::optional<Instant>(it->second), device.device_type, now);
        out.push_back(std::move(copy));
      }
    });
  });
  return out;
}

std::optional<std::string> heard_address(const DiscoveryService& service, const std::string& device_id) {
  if (service.forgotten_devices.read([&](const auto& forgotten) { return forgotten.contains(device_id); })) {
    return std::nullopt;
  }
  return service.live_devices.read([&](const LiveTable& live) -> std::optional<std::string> {
    auto found = live.find(device_id);
    // The id inside the record must match as well as the table key, so an entry whose record
    // carries another id gives no address.
    if (found == live.end() || found->second.device_id != device_id) return std::nullopt;
    return found->second.ip;
  });
}

void emit_devices_changed(const DiscoveryService& service) {
  if (!service.events) return;
  // The sink belongs to the window shell or the test peer; whatever it reports stops here.
  try {
    service.events->emit(kEventDevicesChanged, "null");
  } catch (const std::exception& error) {
    service.options.console->err(std::string("Failed to emit devices-changed event: ") + error.what());
  }
}

bool same_device(const Device& a, const Device& b) {
  return a.ip == b.ip && normalize_device_type(a.device_type) == normalize_device_type(b.device_type);
}

// An incoming record that is online with last_seen 50 replaces a stored offline one with last_seen
// 100, because being online outranks age. With equal online flags the later last_seen wins, and a
// tie goes to the incoming record.
void detail::merge_record_into(Device& stored, Device incoming) {
  bool incoming_wins = (incoming.is_online && !stored.is_online) ||
                       (incoming.is_online == stored.is_online && incoming.last_seen >= stored.last_seen);
  // Alias and favourite are settled apart from the winner, so a fresher record without them cannot
  // wipe what the stored one had.
  std::optional<std::string> alias = stored.alias ? stored.alias : incoming.alias;
  bool favorite = stored.is_favorite || incoming.is_favorite;
  if (incoming_wins) {
    // The id is replaced too, so a list entry may carry another device_id after a merge.
    stored.device_id = std::move(incoming.device_id);
    stored.device_name = std::move(incoming.device_name);
    stored.device_type = std::move(incoming.device_type);
    stored.ip = std::move(incoming.ip);
    stored.port = incoming.port;
    stored.last_seen = incoming.last_seen;
    stored.is_online = incoming.is_online;
  }
  stored.alias = std::move(alias);
  stored.is_favorite = favorite;
}

// A merged record keeps its place in the list; a new one goes to the end.
void upsert_device(std::vector<Device>& list, Device incoming) {
  for (auto& stored : list) {
    if (stored.device_id == incoming.device_id) {
      detail::merge_record_into(stored, std::move(incoming));
      return;
    }
  }
  list.push_back(std::move(incoming));
}

std::vector<Device> merge_device_list(std::vector<Device> records, std::vector<Device> start) {
  std::vector<Device> result = std::move(start);
  for (auto& incoming : records) {
    Device* target = nullptr;
    for (auto& stored : result) {
      // Records with the same id are deliberately not matched here, so an exact repeat of an id is
      // appended unless another entry fits; upsert_device is the one that merges by id. As result
      // grows, later records can also merge into earlier ones from the same input.
      if (stored.device_id != incoming.device_id && same_device(stored, incoming)) {
        target = &stored;
        break;
      }
    }
    if (target != nullptr) {
      detail::merge_record_into(*target, std::move(incoming));
    } else {
      result.push_back(std::move(incoming));
    }
  }
  return result;
}

std::optional<Device> resolve_online_device(std::string_view device_id, const std::vector<Device>& live,
                                            const std::vector<Device>& saved) {
  const Device* online_match = nullptr;
  for (const auto& d : live) {
    if (d.device_id == device_id && d.is_online) {
      online_match = &d;
      break;
    }
  }
  // The reference only supplies the ip and kind to search for. If saved holds A, and B is online
  // in live with the same ip and kind, the answer is B.
  const Device* reference = online_match;
  if (reference == nullptr) {
    for (const auto& d : saved) {
      if (d.device_id == device_id) {
        reference = &d;
        break;
      }
    }
  }
  if (reference == nullptr) return std::nullopt;
  const Device* best = nullptr;
  for (const auto& d : live) {
    if (!d.is_online || !same_device(d, *reference)) continue;
    // With equal last_seen values the later entry in the list wins.
    if (best == nullptr || d.last_seen >= best->last_seen) best = &d;
  }
  if (best != nullptr) return *best;
  if (online_match != nullptr) return *online_match;
  // A known device with no online live record gives none; a saved record is never returned itself.
  return std::nullopt;
}

}  // namespace skiff
