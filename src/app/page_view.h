#pragma once

// The main window: a GtkWindow holding the WebKit view that shows the embedded page.
//
// What must hold:
// - The view shows only skiffdrop://app/: every other navigation of any frame, and every new
//   window, is refused before a request leaves.
// - Page calls (window.webkit.messageHandlers.skiffdrop.postMessage({call, args})) are served
//   only while the view shows our page, and each gets exactly one reply, the JSON text of
//   {"ok":true,"value":V} or {"ok":false,"error":TEXT}, also when the handler drops it. The
//   answers of the polled history call carry "tag", a digest of V; a call that names in "known"
//   the tag of the answer it holds gets {"ok":true,"same":true} while V has not changed.
// - Events reach the page as window.__skiffdropHost.emit(name, payloadText) with both values
//   passed as arguments, never spliced into script text.
// - File drags are taken before WebKit sees them: the page gets "drag-enter", "drag-over",
//   "drag-drop" and "drag-leave" with physical, view-relative positions, and the view never
//   opens a dropped file.
// - The window offers no navigation of its page: the web engine's menu keeps only its editing
//   items (Cut, Copy, Paste, Delete, Select All, input methods and spelling), and a reload or a
//   step back or forward is refused, whoever asks for it; the page's own menus are its own.
// - From the first frame the window, the view and the page's root element carry the stored
//   theme, so that no light frame shows before a dark page draws (or the other way round).
// - Before the program quits, `finish_edits` lets the page save what it holds unsaved (a typed
//   device name), within a limit.
// - The page hears "window-focus" when the window takes the keyboard focus and
//   "window-resumed" when it is shown again after a hide or comes back from minimised (both
//   with a null payload), so it can refresh what it shows.
// - Dropped paths reach the page as text: a name that is not UTF-8 in its shown form (U+FFFD
//   for each bad sequence), which the commands map back to the file.
// - Everything here runs on the GTK thread; `BridgeReply` may be called from any thread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/page_assets.h"

namespace skiff::app {

// Answers one page call: `ok` with the answer's JSON, or not `ok` with the failure's JSON (a
// string). Callable once, from any thread.
using BridgeReply = std::function<void(bool ok, std::string value_json)>;
// `known_answer`: for a call whose answers the page keeps, the tag of the one it holds (empty for
// none); the reply then carries what changed since, as "changes".
using CallHandler = std::function<void(const std::string& call, const std::string& args_json,
                                       const std::optional<std::string>& known_answer, BridgeReply reply)>;

struct PageViewOptions {
  std::string title = "Skiffdrop";
  int width = 380;
  int height = 680;
  int min_width = 380;
  int min_height = 500;
  // Local storage and caches of the view (made 0700); empty keeps them in memory only.
  std::filesystem::path storage_dir;
  std::span<const shell::EmbeddedFile> files;
  // The stored theme ("dark"; anything else is light) that the window shows from its first frame.
  std::string theme = "light";
  // Asked when the window is closed: false hides the window instead.
  std::function<bool()> close_for_real;
  // Asked before such a hide: false (nothing could bring a hidden window back, such as a tray
  // icon) minimises the window instead, so it stays in the task bar.
  std::function<bool()> can_hide;
  CallHandler on_call;
  // Told of every refused navigation (its URI), for the console and tests.
  std::function<void(const std::string& uri)> on_refused_navigation;
};

// One back-end event for the page: its name and its payload as JSON text.
struct PageEvent {
  std::string name;
  std::string payload;
};

class PageView {
 public:
  explicit PageView(PageViewOptions options);
  ~PageView();
  PageView(const PageView&) = delete;
  PageView& operator=(const PageView&) = delete;

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }

  // Loads a page of ours ("skiffdrop://app/" unless told otherwise).
  void load(const std::string& uri = std::string(shell::kPageStartUri));
  // Sends events to the page in their order, as one script run; dropped when the view does not
  // show our page.
  void emit_all(const std::vector<PageEvent>& events);
  // Sends one event to the page; dropped when the view does not show our page.
  void emit(std::string_view name, std::string_view payload_text);
  // Show, unminimise, focus: each request on its own, none stops the next.
  void show();
  // The window's and the view's background, and what the page's root element carries before its
  // own scripts run at the next load, in `theme`.
  void set_theme(std::string_view theme);
  // Asks the page to save the edits it holds and calls `done` once it has (or has failed to),
  // once `limit` has passed, or soon when the view does not show our page; always on the GTK
  // thread, exactly once.
  void finish_edits(std::chrono::milliseconds limit, std::function<void()> done);

 private:
  struct Drag;
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer self);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint time, gpointer self);
  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint time, gpointer self);
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint time, gpointer self);
  static void on_drag_data(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* data, guint info,
                           guint time, gpointer self);

  bool shows_our_page() const;
  std::string position_json(int x, int y) const;

  PageViewOptions options_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GtkCssProvider* window_style_ = nullptr;
  std::unique_ptr<Drag> drag_;
  bool hidden_ = false;
};

}  // namespace skiff::app
