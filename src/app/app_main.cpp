// skiffdrop: the window program. One copy runs per user; a second launch wakes the first one's
// window and exits 0. The first one starts the back end, registers the shared state, and only
// then opens the window and loads the page, so no call of the page meets a missing state and a
// failed start leaves nothing on disk. A failed start is shown in a dialog as well as on
// standard error, and ends with status 1.
// Closing the window hides it while a tray icon can bring it back, and minimises it otherwise;
// "Quit" in the tray, SIGTERM, SIGINT, SIGHUP and the end of the GTK loop all leave through
// one exit path that sends the offline notice once, closes the database and exits 0. A quit
// first hides the window and lets the page save what it holds unsaved (a device name still in
// its field), for a few seconds at most.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "app/gtk_thread.h"
#include "app/host_calls.h"
#include "app/icons.h"
#include "app/page_probe.h"
#include "app/page_view.h"
#include "app/startup_failure.h"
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
#include "util/write_file.h"

namespace skiff::app {

namespace {

// What lives for the whole process, reachable from GLib callbacks and runtime threads. It is
// never destroyed: the process ends with _Exit once the notice has gone and the database is
// closed.
struct Program {
  std::shared_ptr<Console> console = std::make_shared<Console>();
  std::unique_ptr<PageView> page;
  std::unique_ptr<Tray> tray;
  std::unique_ptr<shell::ExitPaths> exits;
  // The stored theme at start, which the window shows from its first frame.
  std::string theme = "light";
  bool quit_asked = false;
};

Program& program() {
  static auto* instance = new Program();
  return *instance;
}

void show_main_window() {
  if (program().page) program().page->show();
}

// The end of every clean exit. Runtime tasks, the web view's processes and the wake listener go
// with the process; nothing is unwound.
[[noreturn]] void leave(int status) {
  if (program().exits) program().exits->finish();
  std::fflush(nullptr);
  std::_Exit(status);
}

// How long a quit waits for the page to save its edits (a save takes a few ms; a page that hangs
// must not keep the program from ending).
constexpr auto kFinishEditsLimit = std::chrono::seconds(5);

[[noreturn]] void quit_now() {
  program().exits->quit(nullptr);
  leave(0);
}

void quit() {
  // A second request while the page saves changes nothing: the first one ends the program.
  if (std::exchange(program().quit_asked, true)) return;
  PageView* page = program().page.get();
  if (page == nullptr) quit_now();
  // Out of sight at once; the page's saves, the notice and the database's close take a few
  // hundred ms.
  gtk_widget_hide(GTK_WIDGET(page->window()));
  page->finish_edits(kFinishEditsLimit, [] { quit_now(); });
}

// The failure on standard error and in a dialog, then status 1. Nothing was written yet.
[[noreturn]] void fail_start(const std::string& line) {
  program().console->err(line);
  std::fflush(nullptr);
  show_startup_failure(line);
  std::_Exit(1);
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
  void follow_theme(const std::string& theme) override {
    post_to_gtk([theme] {
      if (program().page) program().page->set_theme(theme);
    });
  }
};

// The icon PNGs under a private folder, as an icon theme the tray can name; empty when they
// cannot be written there (the installed theme is used then).
std::string write_icon_theme(const std::filesystem::path& folder) {
  if (platform::claim_private_folder(folder)) return "";
  for (const auto& file : shell::embedded_icon_files()) {
    auto served = shell::serve_page_uri(std::span(&file, 1), std::string(shell::kPageStartUri) + std::string(file.path));
    if (!served) return "";
    if (write_whole_file(folder / "icons" / "hicolor" / std::string(file.path), served->body) != 0) return "";
  }
  return (folder / "icons").string();
}

// Every size, so task bars and window switchers find the one they draw.
void set_window_icons(GtkWindow* window) {
  std::vector<GdkPixbuf*> icons = load_window_icons();
  GList* list = nullptr;
  for (GdkPixbuf* icon : icons) list = g_list_append(list, icon);
  if (list != nullptr) {
    gtk_window_set_icon_list(window, list);
    gtk_window_set_default_icon_list(list);
  }
  g_list_free(list);
  for (GdkPixbuf* icon : icons) g_object_unref(icon);
}

constexpr guint kTrimHeapsEverySeconds = 20;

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
  // A stop signal that comes during set-up is served as soon as the loop runs, through the
  // same exit path as "Quit".
  for (int number : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(number, &on_stop_signal, nullptr);
  // What the heaps hold free (after an inflow of thousands of texts, the answers of a first
  // open) goes back to the system now and then, not only from the top of each heap.
  g_timeout_add_seconds(
      kTrimHeapsEverySeconds,
      [](gpointer) -> gboolean {
        ::malloc_trim(0);
        return G_SOURCE_CONTINUE;
      },
      nullptr);

  auto runtime = new AsyncRuntime(4, 4);
  auto handle = std::make_shared<WindowHandle>();
  auto dispatcher = std::make_shared<Dispatcher>(runtime->executor(), runtime->blocking(), handle);
  app.exits = std::make_unique<shell::ExitPaths>([dispatcher] { return dispatcher->state(); }, app.console);

  auto data_dir = handle->app_data_folder();
  if (!data_dir) fail_start("Failed to setup app: Failed to get app data directory: " + data_dir.error().text);

  StartupOptions startup;
  startup.data_dir = *data_dir;
  startup.events = std::make_shared<PageEventSink>([] { return program().page.get(); });
  startup.console = app.console;
  startup.settings_loaded = [lock_folder](const Settings& settings) -> Status {
    program().theme = settings.theme;
    program().tray = std::make_unique<Tray>(settings.language, write_icon_theme(lock_folder),
                                            [] { show_main_window(); }, [] { quit(); }, program().console);
    return {};
  };
  startup.deliver_queued_texts = true;
  auto state = start_core(*runtime, std::move(startup));
  if (!state) fail_start("Failed to setup app: " + state.error().text);
  dispatcher->register_state(*state);

  PageViewOptions view;
  view.storage_dir = *data_dir / "webview";
  view.files = shell::embedded_page_files();
  view.theme = app.theme;
  view.close_for_real = [] { return program().exits->quitting(); };
  view.can_hide = [] { return program().tray && program().tray->shown(); };
  view.on_call = [dispatcher](const std::string& call, const std::string& args,
                                     const std::optional<std::string>& known, BridgeReply reply) {
    route_page_call(program().page->window(), *dispatcher, call, args, known, std::move(reply));
  };
  view.on_refused_navigation = [app_console = app.console](const std::string& uri) {
    app_console->err("Refused to leave the program's page for " + uri);
  };
  app.page = std::make_unique<PageView>(std::move(view));
  // A window that is gone holds no page to ask.
  g_signal_connect(app.page->window(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { quit_now(); }), nullptr);
  set_window_icons(app.page->window());
  static platform::WakeListener* wake =
      new platform::WakeListener(instance.wake_fd(), [] { post_to_gtk(show_main_window); });
  (void)wake;

  console.out("Skiffdrop initialized successfully");
  app.page->show();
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
  leave(0);
}

}  // namespace skiff::app

int main() {
  return skiff::app::run_app();
}
