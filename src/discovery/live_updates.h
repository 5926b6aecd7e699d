#pragma once

// How reachability probes change the live tables, and the bound on the live table's size.

#include <string>

#include "discovery/discovery_service.h"

namespace skiff {

// Records a device that answered: stamps `seen_at` now and replaces its live record; emits
// "devices-changed" when the device is new, changed its name, kind, ip or port, or was offline.
// A forgotten id changes nothing.
void upsert_discovered_device(DiscoveryService& service, Device device);

// Takes a device that did not answer offline, unless it was heard from strictly after
// `probe_started`.
void mark_device_unreachable(DiscoveryService& service, const std::string& device_id, Instant probe_started);

// Drops `probed_at` entries 120 s old or older at `now`. The caller holds the write lock.
void purge_stale_probes(InstantTable& probed_at, Instant now);

namespace detail {
// Whether a record under `device_id` at `ip` may enter the live table: it is already there, or
// both the table and the entries of that address are below their caps, or room was made by
// dropping entries that are not saved devices (offline ones first, then the least recently
// heard, present or not). Takes its locks one table at a time and reads the saved ids outside
// them.
bool admit_live_entry(DiscoveryService& service, const std::string& device_id, const std::string& ip);
}  // namespace detail

}  // namespace skiff
