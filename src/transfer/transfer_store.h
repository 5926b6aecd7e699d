#pragma once

// What the transfer engine needs of storage, and nothing more. The production implementation
// forwards to the database (database_store.h); tests substitute failing or recording stores.
// Every call blocks on the database: run it on the blocking pool, never on a task thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/records.h"
#include "models/settings.h"
#include "util/result.h"

namespace skiff {

class TransferStore {
 public:
  virtual ~TransferStore() = default;

  virtual Result<Settings> load_settings() = 0;
  // None when no row has the id; a failed read is a failure, never none.
  virtual Result<std::optional<ChatMessage>> get_chat_message(std::string_view message_id) = 0;
  virtual Status upsert_chat_message(const ChatMessage& message) = 0;
  virtual Result<std::vector<Device>> load_devices() = 0;
  // Folds every other saved device with the same ip and kind into `device` and answers the
  // merged record (not yet saved).
  virtual Result<Device> merge_devices_by_address(const Device& device) = 0;
  virtual Status save_device(const Device& device) = 0;
  // A count that grows with every device row written or deleted, by anyone; none when the
  // store cannot tell.
  virtual std::optional<std::uint64_t> device_changes() { return std::nullopt; }
};

}  // namespace skiff
