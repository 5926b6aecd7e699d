#pragma once

// Saved peers: one row per device id, merged when a peer changes its id or is saved twice.

#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "models/records.h"
#include "util/result.h"

namespace skiff {

// Inserts or replaces the device's row: kind normalised, an absent alias stored as the empty
// text, the favourite flag as 0 or 1; is_online is never stored.
Status save_device(Database& db, const Device& device);

// Every saved device in storage order, offline, an empty or NULL alias as absent, a favourite
// only for the stored value 1. Any failing step is a failure, never a shorter list:
// callers save devices from what they read, and a missing one would lose its alias and mark.
Result<std::vector<Device>> load_devices(Database& db);

// Deletes the device's messages, then its row (two statements, no transaction).
Status delete_device_and_history(Database& db, std::string_view device_id);

// Moves the history of old_id to new_id (messages the new id already holds are dropped) and
// deletes the old row; nothing happens when the ids are equal. Stops at the first failure.
Status merge_device_id(Database& db, std::string_view old_id, std::string_view new_id);

struct MergedDevice {
  Device device;                         // the given device, kind normalised, alias and favourite merged
  std::vector<std::string> removed_ids;  // saved devices folded into it, in query order
};

// Folds every other saved device with the same ip and normalised kind into the given one (a NULL
// alias counts as none), except a device with a file message that is still "pending",
// "transferring" or "paused": a transfer in flight keeps its device until it ends. A failing read of the matches is a failure before anything is moved.
// The merged device itself is not saved: callers do that with save_device.
Result<MergedDevice> merge_devices_by_address(Database& db, const Device& device);

}  // namespace skiff
