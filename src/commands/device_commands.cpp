// The device list commands (get_devices, refresh_devices_now, trigger_discovery,
// announce_offline) and the device edits (toggle_favorite, update_device_alias, delete_device,
// restore_forgotten_devices).
//
// Lock order: the device-list lock first, then any discovery table lock or the database's, each
// of those held for one step only. The alias and favourite edits hold the device-list lock too:
// a list build saves the records it read at its start, and would otherwise put back the alias or
// mark an edit had just replaced.

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commands/command_rows.h"
#include "commands/device_list.h"
#include "db/chat_messages.h"
#include "db/device_rows.h"
#include "discovery/device_lists.h"
#include "discovery/discovery_service.h"
#include "discovery/reachability.h"
#include "transfer/message_removal.h"
#include "transfer/message_table.h"
#include "util/sleep.h"

namespace skiff {

namespace asio = boost::asio;

namespace {

constexpr int kDiscoveryBurstRounds = 3;
constexpr std::chrono::milliseconds kDiscoveryBurstPause{90};
constexpr std::chrono::milliseconds kDiscoveryBurstSettle{220};

asio::awaitable<Result<std::vector<Device>>> saved_devices(const CommandCall& call) {
  std::shared_ptr<Database> database = call.state->database;
  auto work = [database] { return load_devices(*database); };
  auto devices = co_await on_blocking(call, std::move(work));
  if (!devices) co_return fail("Failed to load devices: " + devices.error().text);
  co_return devices;
}

asio::awaitable<Status> store_device(const CommandCall& call, Device device) {
  std::shared_ptr<Database> database = call.state->database;
  auto work = [database, device = std::move(device)] { return save_device(*database, device); };
  co_return co_await on_blocking(call, std::move(work));
}

// One saved record per machine, the freshest of its records (of equal ones the later), in the
// order of each machine's first record.
std::vector<Device> freshest_per_machine(const std::vector<Device>& saved) {
  std::vector<Device> kept;
  for (const Device& s : saved) {
    bool seen = false;
    for (const Device& k : kept) seen = seen || same_device(k, s);
    if (seen) continue;
    const Device* best = nullptr;
    for (const Device& candidate : saved) {
      if (!same_device(candidate, s)) continue;
      if (!best || candidate.last_seen >= best->last_seen) best = &candidate;
    }
    kept.push_back(*best);
  }
  return kept;
}

asio::awaitable<CommandAnswer> list_answer(const CommandCall& call, bool force) {
  auto list = co_await build_device_list(call, force);
  if (!list) co_return fail(list.error().text);
  co_return devices_to_json(*list);
}

asio::awaitable<CommandAnswer> get_devices_command(CommandCall& call) { co_return co_await list_answer(call, false); }

asio::awaitable<CommandAnswer> refresh_devices_now_command(CommandCall& call) {
  co_return co_await list_answer(call, true);
}

asio::awaitable<CommandAnswer> trigger_discovery_command(CommandCall& call) {
  for (int round = 0; round < kDiscoveryBurstRounds; ++round) {
    if (auto sent = send_discovery_message(*call.state->discovery, kDiscoveryAnnounce); !sent) {
      co_return fail(sent.error().text);
    }
    if (round + 1 < kDiscoveryBurstRounds) co_await sleep_for(kDiscoveryBurstPause);
  }
  co_await sleep_for(kDiscoveryBurstSettle);
  co_return co_await list_answer(call, false);
}

asio::awaitable<CommandAnswer> announce_offline_command(CommandCall& call) {
  auto sent = co_await broadcast_offline(call.state->discovery);
  if (!sent) co_return fail(sent.error().text);
  co_return null_answer();
}

// The discovered record with the id, else the saved one. A discovered record carries what the
// network says (name, address, port, last seen) but never the user's alias and favourite mark:
// those come from the saved row when there is one, so that saving the found record keeps them.
asio::awaitable<Result<Device>> find_device(const CommandCall& call, const std::string& device_id) {
  std::optional<Device> discovered;
  for (Device& device : list_discovered_devices(*call.state->discovery)) {
    if (device.device_id == device_id) {
      discovered = std::move(device);
      break;
    }
  }
  auto saved = co_await saved_devices(call);
  if (!saved) co_return fail(saved.error().text);
  for (Device& device : *saved) {
    if (device.device_id != device_id) continue;
    if (!discovered) co_return std::move(device);
    discovered->alias = device.alias;
    discovered->is_favorite = device.is_favorite;
    break;
  }
  if (discovered) co_return std::move(*discovered);
  co_return fail("Device not found");
}

asio::awaitable<CommandAnswer> toggle_favorite_command(CommandCall& call) {
  AsyncMutex::Guard held = co_await call.state->device_list_lock->lock();
  auto found = co_await find_device(call, call.text(0));
  if (!found) co_return fail(found.error().text);
  found->is_favorite = !found->is_favorite;
  auto saved = co_await store_device(call, *found);
  if (!saved) co_return fail("Failed to save favorite state: " + saved.error().text);
  toggle_live_favorite(*call.state->discovery, call.text(0));
  co_return null_answer();
}

asio::awaitable<CommandAnswer> update_device_alias_command(CommandCall& call) {
  AsyncMutex::Guard held = co_await call.state->device_list_lock->lock();
  auto found = co_await find_device(call, call.text(0));
  if (!found) co_return fail(found.error().text);
  // Stored as received; the empty text reads back as no alias.
  found->alias = call.text(1);
  auto saved = co_await store_device(call, *found);
  if (!saved) co_return fail("Failed to save device alias: " + saved.error().text);
  co_return null_answer();
}

asio::awaitable<CommandAnswer> delete_device_command(CommandCall& call) {
  AppState& state = *call.state;
  const std::string device_id = call.text(0);
  AsyncMutex::Guard held = co_await state.device_list_lock->lock();

  std::shared_ptr<Database> database = state.database;
  auto read_stored = [database, device_id] { return get_messages_for_device(*database, device_id); };
  auto stored = co_await on_blocking(call, std::move(read_stored));
  // An unreadable history could hide an active transfer: nothing is deleted on a guess.
  if (!stored) co_return fail("Failed to delete device: " + stored.error().text);
  auto in_memory = co_await get_device_messages(state.transfer_manager->device_messages, device_id);
  for (const auto* list : {&*stored, &in_memory}) {
    for (const ChatMessage& message : *list) {
      if (is_active_file_transfer(message)) co_return fail("传输中的文件不能直接删除，请先取消或等待完成");
    }
  }

  forget_device(*state.discovery, device_id);
  auto erase = [database, device_id] { return delete_device_and_history(*database, device_id); };
  auto deleted = co_await on_blocking(call, std::move(erase));
  if (!deleted) {
    unforget_device(*state.discovery, device_id);
    co_return fail("Failed to delete device: " + deleted.error().text);
  }
  TransferTaskContext context = task_context(*state.transfer_manager);
  std::vector<ChatMessage> copies = std::move(*stored);
  copies.insert(copies.end(), in_memory.begin(), in_memory.end());
  std::filesystem::path receive_dir = co_await current_receive_folder(*state.transfer_manager);
  co_await discard_unfinished_downloads(context, std::move(receive_dir), std::move(copies));
  co_await forget_device_transfers(context, device_id);
  co_return null_answer();
}

asio::awaitable<CommandAnswer> restore_forgotten_devices_command(CommandCall& call) {
  AsyncMutex::Guard held = co_await call.state->device_list_lock->lock();
  clear_forgotten_devices(*call.state->discovery);
  co_return null_answer();
}

}  // namespace

asio::awaitable<Result<Device>> merge_and_save_device(const CommandCall& call, Device device) {
  AppState& state = *call.state;
  std::shared_ptr<Database> database = state.database;
  auto merge = [database, device = std::move(device)] { return merge_devices_by_address(*database, device); };
  auto merged = co_await on_blocking(call, std::move(merge));
  if (!merged) co_return fail("Failed to merge device: " + merged.error().text);
  for (const std::string& removed : merged->removed_ids) {
    co_await move_device_messages(state.transfer_manager->device_messages, removed, merged->device.device_id);
  }
  auto saved = co_await store_device(call, merged->device);
  if (!saved) co_return fail("Failed to save merged device: " + saved.error().text);
  co_return std::move(merged->device);
}

asio::awaitable<Result<std::vector<Device>>> build_device_list(const CommandCall& call, bool force) {
  AppState& state = *call.state;
  DiscoveryService& discovery = *state.discovery;
  AsyncMutex::Guard held = co_await state.device_list_lock->lock();

  std::vector<Device> discovered = list_discovered_devices(discovery);
  // A failed read ends the build before anything is written: a device missing from the list
  // would otherwise be saved again from its discovered record, without its alias and mark.
  auto saved = co_await saved_devices(call);
  if (!saved) co_return fail(saved.error().text);

  std::vector<Device> merged_saved;
  for (Device& kept : freshest_per_machine(*saved)) {
    auto merged = co_await merge_and_save_device(call, std::move(kept));
    if (!merged) co_return fail(merged.error().text);
    merged_saved.push_back(std::move(*merged));
  }

  // A saved device that is also heard is probed at the address it announces now: its saved
  // port may be one it has since left, and a probe there would mark a device that announces
  // itself every second unreachable.
  std::vector<Device> candidates;
  for (const Device& m : merged_saved) {
    const Device* heard = nullptr;
    for (const Device& d : discovered) {
      if (d.device_id == m.device_id) heard = &d;
    }
    candidates.push_back(heard ? *heard : m);
  }
  candidates.insert(candidates.end(), discovered.begin(), discovered.end());
  co_await refresh_device_reachability(state.discovery, std::move(candidates), force);
  std::vector<Device> probed = list_discovered_devices(discovery);

  std::vector<Device> result;
  for (const Device& m : merged_saved) {
    if (is_device_forgotten(discovery, m.device_id)) continue;
    const Device* live = nullptr;
    for (const Device& d : probed) {
      if (d.device_id == m.device_id) {
        live = &d;
        break;
      }
    }
    if (!live) {
      upsert_device(result, m);
      continue;
    }
    Device combined = *live;
    combined.alias = m.alias;
    combined.is_favorite = m.is_favorite;
    if (combined.is_online) {
      auto stored = co_await store_device(call, combined);
      if (!stored) co_return fail("Failed to save device: " + stored.error().text);
    }
    upsert_device(result, std::move(combined));
  }
  for (const Device& d : probed) {
    if (is_device_forgotten(discovery, d.device_id)) continue;
    bool listed = false;
    for (const Device& r : result) listed = listed || r.device_id == d.device_id;
    if (listed) continue;
    auto merged = co_await merge_and_save_device(call, d);
    if (!merged) co_return fail(merged.error().text);
    upsert_device(result, std::move(*merged));
  }
  co_return merge_device_list(std::move(result));
}

std::vector<CommandRow> device_command_rows() {
  return {
      {"get_devices", true, {}, get_devices_command},
      {"refresh_devices_now", true, {}, refresh_devices_now_command},
      {"trigger_discovery", true, {}, trigger_discovery_command},
      {"announce_offline", true, {}, announce_offline_command},
      {"toggle_favorite", true, {{"deviceId", ArgKind::kText}}, toggle_favorite_command},
      {"update_device_alias", true, {{"deviceId", ArgKind::kText}, {"alias", ArgKind::kText}},
       update_device_alias_command},
      {"delete_device", true, {{"deviceId", ArgKind::kText}}, delete_device_command},
      {"restore_forgotten_devices", true, {}, restore_forgotten_devices_command},
  };
}

}  // namespace skiff
