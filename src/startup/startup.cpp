/*
 * Brings up the back end in one fixed order and returns at the first step that fails. The data
 * folder comes before the database inside it, and the settings read from there decide the download
 * folder, the device's identity and the transfer port. Discovery is created before the transfer
 * manager so that the manager can ask it for addresses, and the server starts after both. The
 * shared state is filled only when all of them exist.
 */
#include "startup/startup.h"

#include <system_error>

#include "commands/text_commands.h"
#include "db/database.h"
#include "db/settings_rows.h"
#include "discovery/device_lists.h"
#include "discovery/saved_devices.h"
#include "platform/download_folder.h"
#include "transfer/control/interrupted_transfers.h"
#include "transfer/database_store.h"
#include "transfer/server/transfer_server.h"
#include "util/repeating_failure.h"
#include "util/text.h"

namespace skiff {

Result<std::shared_ptr<AppState>> start_core(AsyncRuntime& runtime, StartupOptions options) {
  Console& console = *options.console;
  std::error_code ec;
  // A folder that already exists is no error; only a set error code stops start-up.
  std::filesystem::create_directories(options.data_dir, ec);
  if (ec) return fail("Failed to create app data directory: " + ec.message());

  auto database = open_database(options.data_dir / kDatabaseFileName);
  if (!database) return tl::unexpected(database.error());
  auto settings = load_settings(**database);
  if (!settings) return fail("Failed to load settings: " + settings.error().text);
  // Changes made by `adjust` count for this run even when it answers false; they are just not
  // saved at this point.
  if (options.adjust && options.adjust(*settings)) {
    if (auto saved = save_settings(**database, *settings); !saved) {
      return fail("Failed to save settings: " + saved.error().text);
    }
  }

  if (options.settings_loaded) {
    if (auto ready = options.settings_loaded(*settings); !ready) return tl::unexpected(ready.error());
  }

  const std::filesystem::path download_dir =
      platform::resolve_download_dir(options.data_dir, settings->download_path, console);
  const std::string download_text = utf8_lossy(download_dir.string());
  // Compared as text, so the settings are written again only when the resolved folder reads
  // differently from the saved one.
  if (download_text != settings->download_path) {
    settings->download_path = download_text;
    if (auto saved = save_settings(**database, *settings); !saved) {
      return fail("Failed to save download path: " + saved.error().text);
    }
  }
  console.out("Download path: " + download_text);

  options.discovery.saved_device_ids = saved_device_ids_from(*database);
  // Announcements go out every second: a failure that repeats with them is folded.
  options.discovery.console = std::make_shared<FoldingConsole>(options.console);
  const std::uint16_t discovery_port = options.discovery.port;
  auto discovery = create_discovery_service(runtime.executor(), options.events, settings->device_id,
                                            settings->device_name, settings->transfer_port, options.discovery);
  if (!discovery) return fail("Failed to start discovery service: " + discovery.error().text);
  if (options.run_discovery) {
    if (auto started = start_discovery_loops(*discovery); !started) {
      return fail("Failed to run discovery: " + started.error().text);
    }
    console.out("Discovery service started on port " + std::to_string(discovery_port));
  }

  TransferRuntime transfer_runtime{runtime.executor(), runtime.blocking(), options.console};
  auto manager = runtime.run_sync(create_transfer_manager(download_dir, options.events, make_database_store(*database),
                                                          transfer_runtime, options.server));
  if (!manager) return fail("Failed to start HTTP server: " + manager.error().text);
  // The manager's callback holds the discovery service weakly, so it does not extend the service's
  // life; once that is gone, the lookup answers that no address is known.
  std::weak_ptr<DiscoveryService> heard = *discovery;
  (*manager)->heard_devices->connect([heard](const std::string& device_id) -> std::optional<std::string> {
    auto service = heard.lock();
    return service ? heard_address(*service, device_id) : std::nullopt;
  });
  // Started after the address lookup is connected, so a request that arrives at once can already
  // be checked against heard addresses.
  auto served = runtime.run_sync(start_transfer_server(*manager, settings->transfer_port));
  // The start-up line names why the port could not be had.
  if (!served) return fail("Failed to start HTTP server: " + text_with_cause(served.error()));
  console.out("HTTP transfer server started on port " + std::to_string((*manager)->server_port.load()));

  // Once this side answers again, the peers of the transfers it left unfinished hear that they
  // failed.
  tell_peers_of_interrupted_transfers(task_context(**manager), (*database)->interrupted_at_open());

  auto state = std::make_shared<AppState>();
  state->discovery = *discovery;
  state->transfer_manager = *manager;
  state->database = *database;
  // Comes after the assignments above because the delivery works from this state.
  if (options.deliver_queued_texts) commands::spawn_queued_text_delivery(state);
  return state;
}

}  // namespace skiff
