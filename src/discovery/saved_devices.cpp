/*
 * Builds a callable that loads the device rows anew on each call and reduces them to ids; it
 * shares ownership of the database and so keeps it open to later calls.
 */
#include "discovery/saved_devices.h"

#include "db/device_rows.h"

namespace skiff {

std::function<Result<std::unordered_set<std::string>>()> saved_device_ids_from(std::shared_ptr<Database> db) {
  return [db]() -> Result<std::unordered_set<std::string>> {
    auto devices = load_devices(*db);
    if (!devices) return tl::unexpected(devices.error());
    std::unordered_set<std::string> ids;
    for (const auto& device : *devices) ids.insert(device.device_id);
    return ids;
  };
}

}  // namespace skiff
