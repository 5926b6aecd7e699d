#pragma once

// Presence, snapshots of the live table, the "devices-changed" event, and the pure functions
// that combine discovered and saved device lists.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/discovery_service.h"
#include "models/records.h"

namespace skiff {

// 120 s for "android" (ASCII case ignored), otherwise 30 s.
std::chrono::seconds presence_window(std::string_view device_type);
// `now` minus `stamp`, zero when the stamp is later.
MonoClock::duration age_at(Instant now, Instant stamp);
// Online while a stamp exists and its age is below the window; exactly the window is offline.
bool is_present(const std::optional<Instant>& stamp, std::string_view device_type, Instant now);

// The live records not in the forgotten set, each with is_online by the presence rule now.
std::vector<Device> list_discovered_devices(const DiscoveryService& service);

// The address at which the live table last heard the device, online or not; none for a device
// it does not hold or that the user has deleted.
std::optional<std::string> heard_address(const DiscoveryService& service, const std::string& device_id);

// "devices-changed" with the payload null; a failure is one line on standard error.
void emit_devices_changed(const DiscoveryService& service);

// Equal ip texts (byte for byte) and equal normalised kinds; ids are not compared.
bool same_device(const Device& a, const Device& b);

// Merges `incoming` into the first record with its device_id, or appends it.
void upsert_device(std::vector<Device>& list, Device incoming);

// Each record of `records` in turn merges into the first result record with another id that
// is `same_device` with it, or is appended.
std::vector<Device> merge_device_list(std::vector<Device> records, std::vector<Device> start = {});

// The freshest online live record of the same machine as `device_id` (found online in `live`,
// else in `saved`); its id may differ from the one asked for.
std::optional<Device> resolve_online_device(std::string_view device_id, const std::vector<Device>& live,
                                            const std::vector<Device>& saved);

namespace detail {
// The record merge rule: alias kept when S has one, favourite when either is, and I's identity
// fields when I is online and S is not, or both are equally online and I is not older.
void merge_record_into(Device& stored, Device incoming);
}  // namespace detail

}  // namespace skiff
