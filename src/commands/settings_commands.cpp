// get_settings, update_settings and set_device_name. Settings have no copy in memory: each
// command loads the stored record, and only these commands refresh the live copies other parts
// keep (the receive folder and upload limit of the transfer engine, the name and advertised port
// of discovery, the server's port, the tray's language). Both writers hold the state's settings
// lock for their whole run, so overlapping calls cannot leave a stored value and its live copy
// out of step.

#include <exception>

#include "commands/command_rows.h"
#include "db/settings_rows.h"
#include "discovery/discovery_service.h"
#include "discovery/network.h"
#include "models/protocol.h"
#include "platform/download_folder.h"
#include "transfer/message_table.h"
#include "transfer/send/speed_limiter.h"
#include "transfer/server/transfer_server.h"
#include "util/text.h"

namespace skiff {

namespace asio = boost::asio;

namespace {

asio::awaitable<Result<Settings>> load_stored_settings(const CommandCall& call) {
  // The lambda holds its own shared pointer to the database, so the read on the blocking thread
  // does not lean on `call` to keep the database alive.
  std::shared_ptr<Database> database = call.state->database;
  auto work = [database] { return load_settings(*database); };
  co_return co_await on_blocking(call, std::move(work));
}

asio::awaitable<Status> save_stored_settings(const CommandCall& call, Settings settings) {
  std::shared_ptr<Database> database = call.state->database;
  // The record is moved into the lambda, so the write works on its own snapshot and callers may go
  // on using the settings they passed.
  auto work = [database, settings = std::move(settings)] { return save_settings(*database, settings); };
  co_return co_await on_blocking(call, std::move(work));
}

// Switches launch at login on a blocking thread and passes its own result through.
asio::awaitable<Status> update_launch_at_startup(const CommandCall& call, bool enabled) {
  std::shared_ptr<AppHandle> app = call.app;
  auto work = [app, enabled] { return app->set_autostart(enabled); };
  try {
    // Awaiting inside the `try` is what lets an exception from the blocking work reach the handler
    // below. A failed status from `set_autostart` is no exception and passes through without the
    // added prefix.
    co_return co_await on_blocking(call, std::move(work));
  } catch (const std::exception& error) {
    co_return fail(std::string("Failed to update launch-at-startup: ") + error.what());
  }
}

asio::awaitable<CommandAnswer> get_settings_command(CommandCall& call) {
  auto settings = co_await load_stored_settings(call);
  if (!settings) co_return fail(settings.error().text);
  co_return settings_to_json(*settings);
}

asio::awaitable<CommandAnswer> set_device_name_command(CommandCall& call) {
  // The lock comes before the load because this rewrites the whole record to change one field.
  // With the load first, an `update_settings` finishing in between would have its other fields
  // overwritten by the older values.
  AsyncMutex::Guard held = co_await call.state->settings_lock->lock();
  auto settings = co_await load_stored_settings(call);
  if (!settings) co_return fail("Failed to load settings: " + settings.error().text);
  settings->device_name = call.text(0);
  auto saved = co_await save_stored_settings(call, *settings);
  if (!saved) co_return fail("Failed to save device name: " + saved.error().text);
  // The live name changes only once the save has succeeded, so a failed save leaves discovery with
  // the name it had.
  set_local_device_name(*call.state->discovery, call.text(0));
  co_return null_answer();
}

// Runs in stages so that a failure can be undone: checks that change nothing, then launch at
// login, the stored record, the server's port, and last the live copies that need no rollback. A
// new step that can fail belongs before those live copies, or needs its own undo.
asio::awaitable<CommandAnswer> update_settings_command(CommandCall& call) {
  AppState& state = *call.state;
  Settings next = call.settings(0);
  if (next.transfer_port < kLowestTransferPort) co_return fail("传输端口必须在 1024-65535 之间");
  if (next.transfer_port == kDiscoveryPort) co_return fail("端口 7890 已用于设备发现，请选择其他传输端口");

  AsyncMutex::Guard held = co_await state.settings_lock->lock();
  auto old = co_await load_stored_settings(call);
  if (!old) co_return fail("Failed to load settings: " + old.error().text);

  // Only a port change restarts the server, so only that is refused while transfers are active; a
  // new theme or speed limit is still accepted then.
  const bool port_changed = next.transfer_port != old->transfer_port;
  if (port_changed) {
    bool active = co_await has_active_transfers(state.transfer_manager->device_messages);
    if (active) co_return fail("有传输任务正在进行，请在传输完成或取消后修改端口");
  }

  auto app_data = call.app->app_data_folder();
  if (!app_data) co_return fail("Failed to get app data directory: " + app_data.error().text);

  std::shared_ptr<Console> console = call.environment->console;
  auto resolve = [folder = *app_data, configured = next.download_path, console] {
    return platform::resolve_download_dir(folder, configured, *console);
  };
  const std::filesystem::path download_dir = co_await on_blocking(call, std::move(resolve));
  // The resolved folder replaces the configured text, so the stored path follows the folder really
  // used. `download_dir` itself is kept for the live copy, because the lossy text conversion may
  // not give back the same path.
  next.download_path = utf8_lossy(download_dir.string());

  const bool autostart_changed = next.auto_start != old->auto_start;
  if (autostart_changed) {
    auto switched = co_await update_launch_at_startup(call, next.auto_start);
    if (!switched) co_return fail(switched.error().text);
  }

  auto saved = co_await save_stored_settings(call, next);
  if (!saved) {
    if (autostart_changed) {
      // Undoing the login switch is best effort: a failure here is only logged, and the answer
      // still carries the save error that started it.
      auto rolled_back = co_await update_launch_at_startup(call, old->auto_start);
      if (!rolled_back) {
        call.console().err("Failed to roll back launch-at-startup after settings error: " + rolled_back.error().text);
      }
    }
    co_return fail("Failed to save settings: " + saved.error().text);
  }

  if (port_changed) {
    auto restarted = co_await start_transfer_server(state.transfer_manager, next.transfer_port);
    if (!restarted) {
      // The answer names the port only; the log keeps the system's reason.
      call.console().err("Transfer port change refused: " + text_with_cause(restarted.error()));
      // The whole old record goes back, not just the port. If one call changes the theme and asks
      // for a port that cannot be bound, both stay at their old values; the live copies further
      // down have not been touched yet.
      auto restored = co_await save_stored_settings(call, *old);
      if (autostart_changed) {
        auto rolled_back = co_await update_launch_at_startup(call, old->auto_start);
        if (!rolled_back) {
          call.console().err("Failed to roll back launch-at-startup after port binding error: " +
                             rolled_back.error().text);
        }
      }
      std::string text = "传输端口 " + std::to_string(next.transfer_port) + " 不可用：" + restarted.error().text;
      // Added to the answer because in this case the stored record still holds the refused port.
      if (!restored) text += "；恢复原设置失败：" + restored.error().text;
      co_return fail(text);
    }
    // The port is stored before the announcement is sent, so discovery no longer holds the old one
    // when the message goes out. A failed announcement is only logged and the change stands.
    state.discovery->transfer_port.store(next.transfer_port);
    if (auto announced = send_discovery_message(*state.discovery, kDiscoveryAnnounce); !announced) {
      call.console().err("Failed to announce changed transfer port: " + announced.error().text);
    }
  }

  {
    // The block ends the write lock on the folder right after the assignment, before the remaining
    // live copies are updated.
    auto folder = co_await state.transfer_manager->download_dir->write();
    *folder = download_dir;
  }
  state.transfer_manager->speed_limiter->set_limit(next.speed_limit);
  state.discovery->wifi_only.store(false);
  set_local_device_name(*state.discovery, next.device_name);

  // The tray is touched only when the language differs from the old record. The settings are
  // already stored by now, so a failed refresh is logged and the command still succeeds.
  if (next.language != old->language) {
    std::shared_ptr<AppHandle> app = call.app;
    if (auto refreshed = app->refresh_tray_language(next.language); !refreshed) {
      call.console().err("Failed to refresh desktop tray language: " + refreshed.error().text);
    }
  }
  if (next.theme != old->theme) call.app->follow_theme(next.theme);
  co_return null_answer();
}

}  // namespace

// The position of an argument in its row is the index the handler reads it by, as in
// `call.settings(0)` and `call.text(0)`, so the two must change together.
std::vector<CommandRow> settings_command_rows() {
  return {
      {"get_settings", true, {}, get_settings_command},
      {"update_settings", true, {{"settings", ArgKind::kSettings}}, update_settings_command},
      {"set_device_name", true, {{"name", ArgKind::kText}}, set_device_name_command},
  };
}

}  // namespace skiff
