#pragma once

// The shared state every command receives: built once at start-up, never replaced. Its members
// carry their own locks; `device_list_lock` guards no data and only keeps the device-list
// refresh, device deletion, the restoring of forgotten devices and the alias and favourite edits
// from overlapping.

#include <memory>

#include "db/database.h"
#include "discovery/discovery_service.h"
#include "transfer/transfer_manager.h"
#include "util/async_mutex.h"

namespace skiff {

struct AppState {
  std::shared_ptr<DiscoveryService> discovery;
  std::shared_ptr<TransferManager> transfer_manager;
  std::shared_ptr<Database> database;
  std::shared_ptr<AsyncMutex> device_list_lock = std::make_shared<AsyncMutex>();
  // Serialises the commands that load, change and save the settings record, so that the stored
  // port, folder and name never fall out of step with their live copies.
  std::shared_ptr<AsyncMutex> settings_lock = std::make_shared<AsyncMutex>();
};

}  // namespace skiff
