#pragma once

// The device list the page shows, assembled afresh from the discovered table and the saved
// devices on every request, and the routine that folds every saved record of one machine into
// one saved record. The list build writes: saved duplicates are merged away and every device
// heard is saved.

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/command_row.h"
#include "models/records.h"

namespace skiff {

// Folds the other saved rows of the device's machine into it, moves their in-memory messages
// to its id and saves it: "Failed to merge device: {e}" or "Failed to save merged device: {e}".
// Takes no lock of its own.
boost::asio::awaitable<Result<Device>> merge_and_save_device(const CommandCall& call, Device device);

// Holds the device-list lock for its whole run. `force` probes every eligible device.
boost::asio::awaitable<Result<std::vector<Device>>> build_device_list(const CommandCall& call, bool force);

}  // namespace skiff
