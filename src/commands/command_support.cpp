/*
 * Shared steps of command bodies: quoting text as JSON, reaching the console, and storage work
 * sent through `on_pool` so that a coroutine waits without blocking its thread. Adopting a
 * resolved device is a chain in which each stored merge is awaited before the in-memory messages
 * follow it.
 */
#include "commands/command_support.h"

#include <nlohmann/json.hpp>

#include "db/device_rows.h"
#include "transfer/message_table.h"

namespace skiff::commands {

namespace asio = boost::asio;

std::string json_string(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Console& console(const AppState& state) {
  return *state.transfer_manager->runtime.console;
}

asio::awaitable<Result<std::vector<Device>>> saved_devices(std::shared_ptr<AppState> state) {
  std::shared_ptr<Database> db = state->database;
  auto read = [db] { return load_devices(*db); };
  Result<std::vector<Device>> devices = co_await on_pool(*state, std::move(read));
  if (!devices) co_return fail(kLoadDevicesFailed + devices.error().text);
  co_return devices;
}

asio::awaitable<Result<Device>> adopt_resolved_device(std::shared_ptr<AppState> state, std::string requested,
                                                      Device resolved) {
  std::shared_ptr<Database> db = state->database;
  SharedDeviceMessages memory = state->transfer_manager->device_messages;
  if (resolved.device_id != requested) {
    auto merge = [db, requested, id = resolved.device_id] { return merge_device_id(*db, requested, id); };
    Status merged = co_await on_pool(*state, std::move(merge));
    // A failed merge returns before the in-memory messages move, so those stay under the requested
    // id.
    if (!merged) co_return fail("Failed to merge device history: " + merged.error().text);
    co_await move_device_messages(memory, requested, resolved.device_id);
  }
  auto fold = [db, resolved] { return merge_devices_by_address(*db, resolved); };
  Result<MergedDevice> folded = co_await on_pool(*state, std::move(fold));
  if (!folded) co_return fail("Failed to merge device: " + folded.error().text);
  for (const std::string& removed : folded->removed_ids) {
    // The target is the id of the folded record, not that of `resolved`: the fold decides which
    // record is kept, and that same record is saved below.
    co_await move_device_messages(memory, removed, folded->device.device_id);
  }
  auto save = [db, device = folded->device] { return save_device(*db, device); };
  Status saved = co_await on_pool(*state, std::move(save));
  // The merges and moves made before this point are not undone when the save fails.
  if (!saved) co_return fail("Failed to save merged device: " + saved.error().text);
  co_return folded->device;
}

}  // namespace skiff::commands
