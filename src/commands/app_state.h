#pragma once

// The shared state every command receives: built once at start-up, never replaced. Its members
// carry their own locks; `device_list_lock` guards no data and only keeps the device-list
// refresh, device deletion, the restoring of forgotten devices and the alias and favourite edits
// from overlapping.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "db/database.h"
#include "discovery/discovery_service.h"
#include "transfer/transfer_manager.h"
#include "util/async_mutex.h"

namespace skiff {

// The last answer of `get_chat_history` per device, with the write count of the in-memory store
// and the change count of the stored messages it was built from. While both are unchanged the
// answer still holds, and a poll costs no read, merge or JSON.
class ChatHistoryAnswers {
 public:
  std::optional<std::string> find(const std::string& device_id, std::uint64_t memory_writes,
                                  std::uint64_t stored_changes) {
    std::lock_guard lock(mutex_);
    auto found = by_device_.find(device_id);
    if (found == by_device_.end() || found->second.memory_writes != memory_writes ||
        found->second.stored_changes != stored_changes) {
      return std::nullopt;
    }
    return found->second.json;
  }
  void keep(const std::string& device_id, std::uint64_t memory_writes, std::uint64_t stored_changes,
            std::string json) {
    std::lock_guard lock(mutex_);
    by_device_[device_id] = Entry{memory_writes, stored_changes, std::move(json)};
  }

 private:
  struct Entry {
    std::uint64_t memory_writes = 0;
    std::uint64_t stored_changes = 0;
    std::string json;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> by_device_;
};

struct AppState {
  std::shared_ptr<DiscoveryService> discovery;
  std::shared_ptr<TransferManager> transfer_manager;
  std::shared_ptr<Database> database;
  std::shared_ptr<AsyncMutex> device_list_lock = std::make_shared<AsyncMutex>();
  // Serialises the commands that load, change and save the settings record, so that the stored
  // port, folder and name never fall out of step with their live copies.
  std::shared_ptr<AsyncMutex> settings_lock = std::make_shared<AsyncMutex>();
  std::shared_ptr<ChatHistoryAnswers> chat_history_answers = std::make_shared<ChatHistoryAnswers>();
};

}  // namespace skiff
