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

#include "commands/conversation_build.h"
#include "db/database.h"
#include "discovery/discovery_service.h"
#include "transfer/transfer_manager.h"
#include "util/async_mutex.h"

namespace skiff {

// Per device, the conversation `get_chat_history` answered last, kept to be brought up to date
// by the next call: with the change count of the stored messages and the write count of the
// in-memory store it covers, and its answer's text once made. One call per device works on it
// at a time (`lock`).
struct KeptConversation {
  std::shared_ptr<AsyncMutex> lock = std::make_shared<AsyncMutex>();
  std::optional<ConversationBuild> build;
  std::uint64_t stored_changes = 0;
  std::uint64_t memory_writes = 0;
  std::optional<std::uint64_t> json_version;
  std::string json;
};

class KeptConversations {
 public:
  std::shared_ptr<KeptConversation> of(const std::string& device_id) {
    std::lock_guard lock(mutex_);
    std::shared_ptr<KeptConversation>& kept = by_device_[device_id];
    if (!kept) kept = std::make_shared<KeptConversation>();
    return kept;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<KeptConversation>> by_device_;
};

struct AppState {
  std::shared_ptr<DiscoveryService> discovery;
  std::shared_ptr<TransferManager> transfer_manager;
  std::shared_ptr<Database> database;
  std::shared_ptr<AsyncMutex> device_list_lock = std::make_shared<AsyncMutex>();
  // Serialises the commands that load, change and save the settings record, so that the stored
  // port, folder and name never fall out of step with their live copies.
  std::shared_ptr<AsyncMutex> settings_lock = std::make_shared<AsyncMutex>();
  std::shared_ptr<KeptConversations> conversations = std::make_shared<KeptConversations>();
};

}  // namespace skiff
