#pragma once

// The shared state every command receives: built once at start-up, never replaced. Its members
// carry their own locks; `device_list_lock` guards no data and only keeps the device-list
// refresh, device deletion and the restoring of forgotten devices from overlapping.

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
};

}  // namespace skiff
