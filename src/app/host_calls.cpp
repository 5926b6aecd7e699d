/*
 * Answers the calls the page makes and carries back-end events the other way. A call with the host
 * prefix is served here, by a native chooser, the link opener or a table of window requests; any
 * other goes to the dispatcher. Results and refusals alike travel through the BridgeReply as JSON
 * text, at once for window requests and after the user's response for choosers. Events may be
 * emitted on any thread: they collect in a mutex-guarded queue, and a run posted to the GTK thread
 * hands them to the page together. The choosers share one remembered folder, which has no lock and
 * relies on being used from the GTK thread.
 */
#include "app/host_calls.h"

// Xlib names a macro Status; the code below, and sources compiled in one unit with this one,
// mean ours (util/result.h).
#include <gdk/gdkx.h>
#undef Status

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/gtk_thread.h"
#include "util/text.h"

namespace skiff::app {

namespace {

using json = nlohmann::json;

std::string dump(const json& value) {
  // Invalid UTF-8 becomes the replacement character; the default handler would throw instead, and
  // the page would get no reply.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void ok(const BridgeReply& reply, const json& value) {
  reply(true, dump(value));
}

void refuse(const BridgeReply& reply, const std::string& text) {
  // The text is dumped as a JSON string, quotes included, so a refusal parses the same way as a
  // result.
  reply(false, dump(text));
}

// A missing key and a value of another type both give an empty string, so callers treat empty as
// "not given".
std::string text_arg(const json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool bool_arg(const json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

std::optional<int> int_arg(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  // The bound keeps the cast to int defined and leaves room for later arithmetic; a number outside
  // it counts as missing.
  if (value < -1e6 || value > 1e6) return std::nullopt;
  // The cast cuts toward zero, so half is added away from zero first: 2.5 becomes 3, -2.5 becomes
  // -3 and -2.4 becomes -2.
  return static_cast<int>(value < 0 ? value - 0.5 : value + 0.5);
}

// The page gets text: a name that is not UTF-8 in its shown form, which the commands map back.
std::string shown_path(const char* filename) {
  return utf8_lossy(filename);
}

// Where the next chooser opens: the folder of the last one the user finished, else home.
std::string& last_folder() {
  // Kept in memory only, so each start of the program begins at the home folder again.
  static std::string folder;
  return folder;
}

void start_in_last_folder(GtkFileChooser* chooser) {
  const std::string& last = last_folder();
  // The folder may have been deleted or unmounted since it was remembered, so it is tested again
  // on each use.
  const std::string start = !last.empty() && g_file_test(last.c_str(), G_FILE_TEST_IS_DIR) ? last : g_get_home_dir();
  gtk_file_chooser_set_current_folder(chooser, start.c_str());
}

void remember_folder(GtkFileChooser* chooser) {
  gchar* folder = gtk_file_chooser_get_current_folder(chooser);
  // GTK gives null when the current folder has no local path; the earlier folder then stays.
  if (folder != nullptr) last_folder() = folder;
  g_free(folder);
}

std::string title_or(const json& args, const char* fallback) {
  std::string title = text_arg(args, "title");
  return title.empty() ? fallback : title;
}

// "png" -> "*.[pP][nN][gG]": a filter that takes either case.
std::string either_case_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (unsigned char c : extension) {
    if (g_ascii_isalpha(c)) {
      pattern += '[';
      pattern += static_cast<char>(g_ascii_tolower(c));
      pattern += static_cast<char>(g_ascii_toupper(c));
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      pattern += '[';
      pattern += static_cast<char>(c);
      pattern += ']';
    } else {
      pattern += static_cast<char>(c);
    }
  }
  return pattern;
}

void add_filters(GtkFileChooser* chooser, const json& args) {
  auto filters = args.find("filters");
  if (filters == args.end() || !filters->is_array()) return;
  for (const auto& entry : *filters) {
    if (!entry.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    const std::string name = text_arg(entry, "name");
    gtk_file_filter_set_name(filter, name.c_str());
    auto extensions = entry.find("extensions");
    if (extensions != entry.end() && extensions->is_array()) {
      for (const auto& ext : *extensions) {
        if (!ext.is_string()) continue;
        const std::string e = ext.get<std::string>();
        // "*" must bypass the helper, which would turn it into "*.[*]" and match only names that
        // end in a literal ".*".
        gtk_file_filter_add_pattern(filter, e == "*" ? "*" : either_case_pattern(e).c_str());
      }
    }
    // A new filter starts with a floating reference, which the chooser takes over here, so it is
    // not released separately.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// Runs a native chooser without blocking the loop; `done` gets the chooser when the user is
// finished (null when cancelled) and the chooser is released after it.
void run_chooser(GtkFileChooserNative* chooser, std::function<void(GtkFileChooser*)> done) {
  // The response arrives after this function has returned, and a GLib signal carries only a plain
  // pointer, so the callback moves to the heap. The handler deletes it, which relies on one
  // response per chooser.
  auto* heap = new std::function<void(GtkFileChooser*)>(std::move(done));
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     auto* callback = static_cast<std::function<void(GtkFileChooser*)>*>(data);
                     // Only an accepted choice updates the folder; after a cancel the next chooser
                     // opens where this one did.
                     if (response == GTK_RESPONSE_ACCEPT) remember_folder(GTK_FILE_CHOOSER(dialog));
                     (*callback)(response == GTK_RESPONSE_ACCEPT ? GTK_FILE_CHOOSER(dialog) : nullptr);
                     delete callback;
                     // The chooser's own window is still handling the click that closed it:
                     // released from the loop, not from inside that handler.
                     g_idle_add(
                         [](gpointer object) -> gboolean {
                           g_object_unref(object);
                           return G_SOURCE_REMOVE;
                         },
                         dialog);
                   }),
                   heap);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// Answers null on cancel, a single path as a string, or an array when "multiple" is set. One file
// picked with "multiple" is still an array of one, so the page can rely on the shape it asked for.
void dialog_open(GtkWindow* window, const json& args, BridgeReply reply) {
  const bool directory = bool_arg(args, "directory");
  const bool multiple = bool_arg(args, "multiple");
  const std::string title = title_or(args, directory ? "Choose a folder" : multiple ? "Choose files" : "Choose a file");
  // A native chooser is not owned by the toolkit as a window is: the reference made here is ours,
  // and run_chooser releases it after the response.
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.c_str(), window, directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
      nullptr);
  start_in_last_folder(GTK_FILE_CHOOSER(chooser));
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  add_filters(GTK_FILE_CHOOSER(chooser), args);
  run_chooser(chooser, [multiple, reply = std::move(reply)](GtkFileChooser* chosen) {
    if (chosen == nullptr) return ok(reply, nullptr);
    json paths = json::array();
    GSList* names = gtk_file_chooser_get_filenames(chosen);
    for (GSList* n = names; n != nullptr; n = n->next) {
      paths.push_back(shown_path(static_cast<const char*>(n->data)));
    }
    // Both the list and the strings in it belong to the caller; shown_path has already copied each
    // name.
    g_slist_free_full(names, g_free);
    if (paths.empty()) return ok(reply, nullptr);
    ok(reply, multiple ? paths : paths.front());
  });
}

// Only picks a path: nothing is created or written here, and the page gets the chosen name, or
// null on cancel.
void dialog_save(GtkWindow* window, const json& args, BridgeReply reply) {
  const std::string title = title_or(args, "Save as text document");
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title.c_str(), window, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  // GTK 3 does not ask before an existing name is accepted unless this is set.
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  const std::string name = text_arg(args, "defaultName");
  start_in_last_folder(GTK_FILE_CHOOSER(chooser));
  if (!name.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), name.c_str());
  add_filters(GTK_FILE_CHOOSER(chooser), args);
  run_chooser(chooser, [reply = std::move(reply)](GtkFileChooser* chosen) {
    if (chosen == nullptr) return ok(reply, nullptr);
    gchar* filename = gtk_file_chooser_get_filename(chosen);
    if (filename == nullptr) return ok(reply, nullptr);
    const std::string path = shown_path(filename);
    g_free(filename);
    ok(reply, path);
  });
}

void shell_open(GtkWindow*, const json& args, BridgeReply reply) {
  const std::string url = text_arg(args, "url");
  // The check must come before the launch, because the system would also start handlers for other
  // schemes, such as file.
  if (auto refused = refuse_link(url)) return refuse(reply, *refused);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string text = std::string("Failed to open the link: ") + (error != nullptr ? error->message : "unknown error");
    g_clear_error(&error);
    return refuse(reply, text);
  }
  ok(reply, nullptr);
}

bool positions_known(GtkWindow* window) {
  // Only X11 tells a client where its window is on the screen; other displays give no usable
  // coordinates.
  return GDK_IS_X11_DISPLAY(gtk_widget_get_display(GTK_WIDGET(window)));
}

int scale_of(GtkWindow* window) {
  // GTK works in logical pixels. Multiplying by this whole number gives physical ones: 800 at
  // scale 2 is 1600.
  return gtk_widget_get_scale_factor(GTK_WIDGET(window));
}

json point(int x, int y) {
  return json{{"x", x}, {"y", y}};
}

json size(int width, int height) {
  return json{{"width", width}, {"height", height}};
}

json monitor_json(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  // A window that is not realised yet has no GdkWindow, so the primary monitor stands in for it. A
  // display may name no primary, in which case the first monitor is taken; with none at all the
  // answer is JSON null.
  GdkMonitor* monitor =
      gdk != nullptr ? gdk_display_get_monitor_at_window(display, gdk) : gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return nullptr;
  // The monitor's own scale is used, not the window's, so a 1920 by 1080 logical monitor at scale
  // 2 is reported as 3840 by 2160.
  const int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle geometry;
  GdkRectangle work;
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  return json{{"position", point(geometry.x * scale, geometry.y * scale)},
              {"size", size(geometry.width * scale, geometry.height * scale)},
              {"work_area",
               {{"position", point(work.x * scale, work.y * scale)}, {"size", size(work.width * scale, work.height * scale)}}},
              {"scale_factor", scale}};
}

using WindowCall = std::function<void(GtkWindow*, const json&, const BridgeReply&)>;

// Maps the name after "window." to its handler, built once on first use. Handlers get the reply by
// reference and answer before they return, so none of them has to keep it. The transparent
// comparator lets serve_host_call look up a string_view without building a string.
const std::map<std::string, WindowCall, std::less<>>& window_calls() {
  static const std::map<std::string, WindowCall, std::less<>> table{
      {"is_maximized", [](GtkWindow* w, const json&, const BridgeReply& r) { ok(r, gtk_window_is_maximized(w) != 0); }},
      {"is_fullscreen",
       [](GtkWindow* w, const json&, const BridgeReply& r) {
         GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
         // The comparison yields a bool, so the page gets true or false and not a bit value. A
         // window without a GdkWindow counts as not fullscreen.
         ok(r, gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0);
       }},
      {"outer_position",
       [](GtkWindow* w, const json&, const BridgeReply& r) {
         GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
         if (!positions_known(w) || gdk == nullptr) return refuse(r, "The window position is not available here");
         GdkRectangle frame;
         gdk_window_get_frame_extents(gdk, &frame);
         ok(r, point(frame.x * scale_of(w), frame.y * scale_of(w)));
       }},
      {"inner_size",
       [](GtkWindow* w, const json&, const BridgeReply& r) {
         int width = 0;
         int height = 0;
         gtk_window_get_size(w, &width, &height);
         ok(r, size(width * scale_of(w), height * scale_of(w)));
       }},
      {"outer_size",
       [](GtkWindow* w, const json&, const BridgeReply& r) {
         GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
         int width = 0;
         int height = 0;
         gtk_window_get_size(w, &width, &height);
         if (gdk != nullptr) {
           GdkRectangle frame;
           gdk_window_get_frame_extents(gdk, &frame);
           // The frame extents include the window manager's decorations. Taking the larger value
           // keeps the outer size from falling below the inner one, and without a GdkWindow the
           // inner size is the answer.
           width = std::max(width, frame.width);
           height = std::max(height, frame.height);
         }
         ok(r, size(width * scale_of(w), height * scale_of(w)));
       }},
      {"scale_factor", [](GtkWindow* w, const json&, const BridgeReply& r) { ok(r, scale_of(w)); }},
      {"current_monitor", [](GtkWindow* w, const json&, const BridgeReply& r) { ok(r, monitor_json(w)); }},
      {"set_size",
       [](GtkWindow* w, const json& a, const BridgeReply& r) {
         auto width = int_arg(a, "width");
         auto height = int_arg(a, "height");
         // Zero is refused because gtk_window_resize accepts only positive sizes. A value beyond
         // int_arg's range ends up here too.
         if (!width || !height || *width <= 0 || *height <= 0) return refuse(r, "set_size needs a width and a height");
         gtk_window_resize(w, *width, *height);
         ok(r, nullptr);
       }},
      {"set_min_size",
       [](GtkWindow* w, const json& a, const BridgeReply& r) {
         auto width = int_arg(a, "width");
         auto height = int_arg(a, "height");
         // Zero is allowed here, unlike in set_size: it means no minimum in that direction.
         if (!width || !height || *width < 0 || *height < 0) return refuse(r, "set_min_size needs a width and a height");
         GdkGeometry hints{};
         hints.min_width = *width;
         hints.min_height = *height;
         gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
         ok(r, nullptr);
       }},
      {"set_position",
       [](GtkWindow* w, const json& a, const BridgeReply& r) {
         auto x = int_arg(a, "x");
         auto y = int_arg(a, "y");
         if (!x || !y) return refuse(r, "set_position needs x and y");
         const int scale = scale_of(w);
         // Converts physical to logical pixels, cutting toward zero: 301 at scale 2 moves to 150.
         // A value read from outer_position is a multiple of the scale, so it divides back
         // exactly.
         gtk_window_move(w, *x / scale, *y / scale);
         ok(r, nullptr);
       }},
      {"set_resizable",
       [](GtkWindow* w, const json& a, const BridgeReply& r) {
         // A missing or non-boolean "resizable" counts as false and fixes the window's size.
         gtk_window_set_resizable(w, bool_arg(a, "resizable"));
         ok(r, nullptr);
       }},
  };
  return table;
}

}  // namespace

// An empty result means the link may be opened; a text is the reason it may not. Text that does
// not parse, another scheme and an https link without a host are all refused.
std::optional<std::string> refuse_link(const std::string& url) {
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  const bool https = uri != nullptr && g_strcmp0(g_uri_get_scheme(uri), "https") == 0 && g_uri_get_host(uri) != nullptr &&
                     *g_uri_get_host(uri) != '\0';
  if (uri != nullptr) g_uri_unref(uri);
  if (https) return std::nullopt;
  return "Only https links can be opened: " + url;
}

void serve_host_call(GtkWindow* window, const std::string& call, const std::string& args_json, BridgeReply reply) {
  // With exceptions off, malformed text gives a discarded value, which is not an object. It is
  // replaced by an empty one, so the call runs as if no arguments were given, and the lookups
  // below can count on an object.
  json args = json::parse(args_json, nullptr, false);
  if (!args.is_object()) args = json::object();
  if (call == "dialog.open") return dialog_open(window, args, std::move(reply));
  if (call == "dialog.save") return dialog_save(window, args, std::move(reply));
  if (call == "shell.open") return shell_open(window, args, std::move(reply));
  constexpr std::string_view kWindow = "window.";
  if (call.rfind(kWindow, 0) == 0) {
    auto found = window_calls().find(std::string_view(call).substr(kWindow.size()));
    // An unknown window name falls through to the common refusal. The reply is still usable there,
    // since it is moved only in branches that return.
    if (found != window_calls().end()) return found->second(window, args, reply);
  }
  refuse(reply, "Command " + std::string(kHostCallPrefix) + call + " not found");
}

void route_page_call(GtkWindow* window, Dispatcher& dispatcher, const std::string& call, const std::string& args_json,
                     const std::optional<std::string>& known_answer, BridgeReply reply) {
  if (call.rfind(kHostCallPrefix, 0) == 0) {
    return serve_host_call(window, call.substr(kHostCallPrefix.size()), args_json, std::move(reply));
  }
  // The callback holds its own copy of the reply because the answer may come after this function
  // has returned.
  dispatcher.invoke(call, CommandArgs{args_json, known_answer},
                    [reply](bool ok, std::string json) { reply(ok, std::move(json)); });
}

// Held by shared_ptr, so a run already posted keeps the queue alive even if the sink is destroyed
// first. The mutex guards waiting, posted and last_run; page is set once in the constructor.
struct PageEventSink::Queue {
  std::function<PageView*()> page;
  std::mutex mutex;
  std::vector<PageEvent> waiting;
  // A run is posted: the events that come go with it.
  bool posted = false;
  // The clock's epoch normally lies far in the past, so the first event does not wait.
  std::chrono::steady_clock::time_point last_run{};
};

PageEventSink::PageEventSink(std::function<PageView*()> page) : queue_(std::make_shared<Queue>()) {
  queue_->page = std::move(page);
}

void PageEventSink::emit(std::string_view name, std::string_view payload_json) {
  std::chrono::steady_clock::duration wait{};
  {
    std::lock_guard lock(queue_->mutex);
    // Both views are copied, as the caller's text need not last until the run.
    queue_->waiting.push_back(PageEvent{std::string(name), std::string(payload_json)});
    if (queue_->posted) return;
    queue_->posted = true;
    // With the last run at 100 ms, an event at 104 waits 100 + 16 - 104 = 12 ms, while one at 130
    // gets -14 and goes at once.
    wait = queue_->last_run + kEventRunGap - std::chrono::steady_clock::now();
  }
  // Posting happens after the lock is released: on the GTK thread GLib may call flush right inside
  // post_to_gtk, and flush takes the same mutex, which is not recursive.
  auto run = [queue = queue_] { flush(queue); };
  if (wait <= std::chrono::steady_clock::duration::zero()) {
    post_to_gtk(std::move(run));
  } else {
    // Rounded up, since a wait of 0.3 ms cut to 0 would run before the gap is over.
    post_to_gtk_after(std::chrono::ceil<std::chrono::milliseconds>(wait), std::move(run));
  }
}

// On the GTK thread: one run of what waits.
void PageEventSink::flush(const std::shared_ptr<Queue>& queue) {
  std::vector<PageEvent> run;
  {
    std::lock_guard lock(queue->mutex);
    // Taking the events and clearing posted share one lock. Were they apart, an event arriving in
    // between could see posted still set and stay in the queue with no run to fetch it.
    run.swap(queue->waiting);
    queue->posted = false;
    queue->last_run = std::chrono::steady_clock::now();
  }
  // Called without the lock, so other threads can keep emitting while the page is handed its
  // events, and an emit made from inside this call cannot deadlock. With no page, the events taken
  // above are dropped.
  if (PageView* view = queue->page()) view->emit_all(run);
}

}  // namespace skiff::app
