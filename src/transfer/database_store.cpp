/*
 * Puts the transfer engine's store interface over the program's database. Calls are passed on to
 * the free functions of the db headers or to the database itself, and results and errors come back
 * to the caller, so the adapter holds no state besides the database pointer.
 */
#include "transfer/database_store.h"

#include "db/chat_messages.h"
#include "db/device_rows.h"
#include "db/settings_rows.h"

namespace skiff {

namespace {

class DatabaseStore final : public TransferStore {
 public:
  explicit DatabaseStore(std::shared_ptr<Database> database) : database_(std::move(database)) {}

  // The skiff:: prefix is needed here and below: inside the class the plain name finds the member,
  // which hides the free function.
  Result<Settings> load_settings() override { return skiff::load_settings(*database_); }
  Result<std::optional<ChatMessage>> get_chat_message(std::string_view message_id) override {
    return skiff::get_chat_message(*database_, message_id);
  }
  Status upsert_chat_message(const ChatMessage& message) override {
    return skiff::upsert_chat_message(*database_, message);
  }
  Result<std::vector<Device>> load_devices() override { return skiff::load_devices(*database_); }
  Result<Device> merge_devices_by_address(const Device& device) override {
    auto merged = skiff::merge_devices_by_address(*database_, device);
    if (!merged) return fail(merged.error());
    return std::move(merged->device);
  }
  Status save_device(const Device& device) override { return skiff::save_device(*database_, device); }
  std::optional<std::uint64_t> device_changes() override { return database_->device_changes(); }

 private:
  // Shared ownership keeps the database alive as long as the store is.
  std::shared_ptr<Database> database_;
};

}  // namespace

std::shared_ptr<TransferStore> make_database_store(std::shared_ptr<Database> database) {
  return std::make_shared<DatabaseStore>(std::move(database));
}

}  // namespace skiff
