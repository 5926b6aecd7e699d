#pragma once

// Start-up of the back end without any window: the data folder, the database and its settings,
// the download folder, discovery, the transfer manager and its server, and the shared state the
// commands receive. The window program and the headless test peer both start through here, so
// their start-up lines and failure texts are the same.

#include <filesystem>
#include <functional>
#include <memory>

#include "commands/app_state.h"
#include "discovery/discovery_service.h"
#include "models/settings.h"
#include "transfer/wire/http_framing.h"
#include "util/async_runtime.h"
#include "util/events.h"
#include "util/result.h"

namespace skiff {

struct StartupOptions {
  // The application data folder; it and its parents are created.
  std::filesystem::path data_dir;
  std::shared_ptr<EventSink> events = std::make_shared<NullEventSink>();
  std::shared_ptr<Console> console = std::make_shared<Console>();
  // Changes the surface makes to the loaded settings before anything uses them (the test peer's
  // --id, --port, ...); they are saved when `adjust` answers true.
  std::function<bool(Settings&)> adjust;
  // Runs once the settings are loaded, before the download folder is settled (the window
  // builds its tray here); its failure stops start-up with its own text.
  std::function<Status(const Settings&)> settings_loaded;
  // False: the discovery service exists (the commands need its tables) but its loops never run,
  // so nothing is sent or received on the discovery port.
  bool run_discovery = true;
  // The window delivers texts that wait for their peer in the background from start-up on.
  bool deliver_queued_texts = false;
  DiscoveryOptions discovery;
  TransferServerOptions server;
};

// Runs every step on the runtime and waits for it from the calling thread (never a runtime
// thread). A failure's text is what the surface prints after "Failed to setup app: " (the
// database steps give their own texts).
Result<std::shared_ptr<AppState>> start_core(AsyncRuntime& runtime, StartupOptions options);

}  // namespace skiff
