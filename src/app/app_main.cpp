// skiffdrop: the window program. One copy runs per user; a second launch wakes the first one's
// window and exits 0. The first one opens the window, starts the back end, registers the
// shared state, and only then loads the page, so no call of the page meets a missing state.
// Closing the window hides it; "Quit" in the tray, SIGTERM, SIGINT, SIGHUP and the end of the
// GTK loop all leave through one exit path that sends the offline notice once and exits 0.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>

#include "app/gtk_thread.h"
#include "app/host_calls.h"
#include "app/page_probe.h"
#include "app/page_view.h"
#include "app/tray.h"
#include "commands/app_handle.h"
#include "commands/dispatcher.h"
#include "platform/autostart.h"
#include "platform/folders.h"
#include "platform/single_instance.h"
#include "shell/exit_paths.h"
#include "shell/page_assets.h"
#include "startup/startup.h"
#include "util/async_runtime.h"
#include "util/events.h"

namespace skiff::app {

namespace {

// What lives for the whole process, reachable from GLib callbacks and runtime threads. It is
// never destroyed: the process ends with _Exit once the notice has gone.
struct Program {
  std::shared_ptr<Console> console = std::make_shared<Console>();
  std::unique_ptr<PageView> page;
  std::unique_ptr<Tray> tray;
  std::unique_ptr<shell::ExitPaths> exits;
};

Program& program() {
  static auto* instance = new Program();
  return *instance;
}

void show_main_window() {
  if (program().page) program().page->show();
}

void quit() {
  program().exits->quit([] { gtk_main_quit(); });
}

class WindowHandle final : public AppHandle {
 public:
  Result<std::filesystem::path> app_data_folder() override {
    auto folder = platform::app_data_folder();
    if (!folder) return fail("neither XDG_DATA_HOME nor HOME is set");
    return *folder;
  }
  Status set_autostart(bool enabled) override { return platform::set_autostart(enabled); }
  Status refresh_tray_language(const std::string& language) override {
    post_to_gtk([language] {
      if (program().tray) (void)program().tray->set_language(language);
    });
    return {};
  }
};

// The icon PNGs under a private folder, as an icon theme the tray can name; empty when they
// cannot be written there (the installed theme is used then).
std::string write_icon_theme(const std::filesystem::path& folder) {
  if (platform::claim_private_folder(folder)) return "";
  std::error_code ec;
  for (const auto& file : shell::embedded_icon_files()) {
    auto served = shell::serve_page_uri(std::span(&file, 1), std::string(shell::kPageStartUri) + std::string(file.path));
    if (!served) return "";
    const auto path = folder / "icons" / "hicolor" / std::string(file.path);
    std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << served->body;
    if (!out) return "";
  }
  return (folder / "icons").string();
}

void set_window_icon(GtkWindow* window) {
  for (const auto& file : shell::embedded_icon_files()) {
    if (file.path.rfind("512x512/", 0) != 0) continue;
    auto served = shell::serve_page_uri(std::span(&file, 1), std::string(shell::kPageStartUri) + std::string(file.path));
    if (!served) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(served->body.data()), served->body.size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader);
      if (icon != nullptr) {
        gtk_window_set_icon(window, icon);
        gtk_window_set_default_icon(icon);
      }
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return;
  }
}

gboolean on_stop_signal(gpointer) {
  quit();
  return G_SOURCE_CONTINUE;
}

}  // namespace

int run_app() {
  ::signal(SIGPIPE, SIG_IGN);
  // A long conversation is answered as a text of megabytes, built on whichever runtime thread
  // serves the call: such blocks are mapped and given back when freed, not kept in a heap of
  // each thread, and few heaps serve the many threads.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_ARENA_MAX, 4);
  Program& app = program();
  Console& console = *app.console;

  const auto lock_folder = platform::instance_folder();
  auto instance = platform::SingleInstance::acquire(lock_folder, console);
  if (instance.role() == platform::SingleInstance::Role::second) return 0;

  if (!gtk_init_check(nullptr, nullptr)) {
    console.err("Failed to setup app: cannot open the display");
    return 1;
  }

  auto runtime = new AsyncRuntime(4, 4);
  auto handle = std::make_shared<WindowHandle>();
  auto dispatcher = std::make_shared<Dispatcher>(runtime->executor(), runtime->blocking(), handle);
  app.exits = std::make_unique<shell::ExitPaths>([dispatcher] { return dispatcher->state(); }, app.console);

  auto data_dir = handle->app_data_folder();
  PageViewOptions view;
  if (data_dir) view.storage_dir = *data_dir / "webview";
  view.files = shell::embedded_page_files();
  view.close_for_real = [] { return program().exits->quitting(); };
  view.on_call = [dispatcher](const std::string& call, const std::string& args, BridgeReply reply) {
    route_page_call(program().page->window(), *dispatcher, call, args, std::move(reply));
  };
  view.on_refused_navigation = [app_console = app.console](const std::string& uri) {
    app_console->err("Refused to leave the program's page for " + uri);
  };
  app.page = std::make_unique<PageView>(std::move(view));
  g_signal_connect(app.page->window(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { quit(); }), nullptr);

  // A stop signal that comes during set-up is served as soon as the loop runs, through the
  // same exit path as "Quit".
  for (int number : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(number, &on_stop_signal, nullptr);

  // The set-up step: icon, wake listener, then the back end.
  set_window_icon(app.page->window());
  app.page->show();
  static platform::WakeListener* wake =
      new platform::WakeListener(instance.wake_fd(), [] { post_to_gtk(show_main_window); });
  (void)wake;
  if (!data_dir) {
    console.err("Failed to setup app: Failed to get app data directory: " + data_dir.error().text);
    std::fflush(nullptr);
    std::_Exit(1);
  }

  StartupOptions startup;
  startup.data_dir = *data_dir;
  startup.events = std::make_shared<PageEventSink>([] { return program().page.get(); });
  startup.console = app.console;
  const std::string icon_theme = write_icon_theme(lock_folder);
  startup.settings_loaded = [icon_theme](const Settings& settings) -> Status {
    program().tray = std::make_unique<Tray>(settings.language, icon_theme, [] { show_main_window(); }, [] { quit(); },
                                            program().console);
    return {};
  };
  startup.deliver_queued_texts = true;
  auto state = start_core(*runtime, std::move(startup));
  if (!state) {
    console.err("Failed to setup app: " + state.error().text);
    std::fflush(nullptr);
    std::_Exit(1);
  }
  dispatcher->register_state(*state);
  console.out("Skiffdrop initialized successfully");
  if (ProbeStart probe = start_page_probe(app.page->view()); !probe.line.empty()) {
    if (probe.ok) {
      console.out(probe.line);
    } else {
      console.err(probe.line);
    }
  }
  app.page->load();

  gtk_main();

  // However the loop ended, the peers hear that this device goes.
  app.exits->on_exit_request();
  std::fflush(nullptr);
  // Leave without unwinding: runtime tasks, the web view's processes and the wake listener go
  // with the process.
  std::_Exit(0);
}

}  // namespace skiff::app

int main() {
  return skiff::app::run_app();
}
