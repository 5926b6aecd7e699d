/*
 * Hosts one web view in one GTK window and carries what passes between the page and the program.
 * The constructor builds the web context, content manager, view and window in that order and
 * connects the static callbacks with `this` as their data. Page calls enter at on_script_message,
 * go to the on_call option and come back through a ReplyOnce, which posts its work to the GTK
 * thread. Events travel the other way through emit and emit_all, which need the program's own page
 * to be showing. File drags are caught before the view's own handlers and become such events.
 */
#include "app/page_view.h"

#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/gtk_thread.h"
#include "util/text.h"

namespace skiff::app {

namespace {

constexpr const char* kHandlerName = "skiffdrop";
constexpr const char* kUriListTarget = "text/uri-list";

// The `replace` handler writes U+FFFD for invalid UTF-8, where the default one would throw.
std::string dump_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Text handed to GLib or the page must be UTF-8: invalid sequences become U+FFFD.
std::string valid_utf8(std::string_view text) {
  gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

// Calls that the page polls and whose answers are long and mostly unchanged (a conversation of
// thousands of messages every second). The page names the tag of the answer it holds, and the
// command answers what changed since (see `get_chat_history_changes`); the page rebuilds the
// whole answer from that.
bool answers_with_tag(std::string_view call) {
  return call == "get_chat_history";
}

// Whether the reply carries what changed since the answer the page holds.
struct ReplyTagging {
  bool tagged = false;
  // The tag the page sent, or empty when it sent none.
  std::string known;
};

// One page call's reply: answered once, on the GTK thread. A reply that is dropped without an
// answer (a handler that lost it, a task that ended early) still answers, with a failure.
class ReplyOnce {
 public:
  // Takes its own references to both objects, since an answer may come long after the signal
  // handler that received them has returned.
  ReplyOnce(WebKitScriptMessageReply* reply, JSCContext* context, ReplyTagging tagging = {})
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        tagging_(std::move(tagging)) {}
  // The exchange tells whether answer() has already run. If it has not, the page would wait on its
  // promise without end, so a failure goes out here.
  ~ReplyOnce() {
    if (!answered_.exchange(true)) {
      send(false, dump_json("The call ended without an answer"));
    } else {
      release();
    }
  }
  ReplyOnce(const ReplyOnce&) = delete;
  ReplyOnce& operator=(const ReplyOnce&) = delete;

  // The first answer wins: the atomic exchange lets one caller through, and later ones return
  // without touching the references.
  void answer(bool ok, std::string value_json) {
    if (answered_.exchange(true)) return;
    send(ok, std::move(value_json));
  }

 private:
  // Joins the envelope as text, so `value_json` must already be JSON; an empty one becomes null. A
  // tagged success reads {"ok":true,"changes":...}, an untagged one {"ok":true,"value":...}, and a
  // failure carries "error" in both cases. The two references move into the posted task, which
  // drops them on the GTK thread even if this object is gone by then.
  void send(bool ok, std::string value_json) {
    auto* reply = std::exchange(reply_, nullptr);
    auto* context = std::exchange(context_, nullptr);
    std::string text;
    if (ok && tagging_.tagged) {
      text = "{\"ok\":true,\"changes\":" + (value_json.empty() ? std::string("null") : value_json) + "}";
    } else {
      text = std::string(ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"error\":") +
             (value_json.empty() ? "null" : value_json) + "}";
    }
    // The reply goes to the page as its JSON text: a long answer (a conversation of thousands of
    // messages) is then one string to hand over, which the page parses, instead of an object
    // graph built here and copied across.
    post_to_gtk([reply, context, text = valid_utf8(text)] {
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }
  void release() {
    auto* reply = std::exchange(reply_, nullptr);
    auto* context = std::exchange(context_, nullptr);
    if (reply == nullptr) return;
    post_to_gtk([reply, context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  ReplyTagging tagging_;
  std::atomic<bool> answered_{false};
};

// Creates the folder with its parents, then limits the last one to its owner. The chmod is needed
// because create_directories leaves the mode of an existing folder alone and gives a new one
// whatever the umask allows. False means that either step failed.
bool make_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return false;
  return ::chmod(folder.c_str(), 0700) == 0;
}

// Compares targets by name; gdk_atom_name returns a new string, freed before the early return as
// well.
bool offers_uris(GdkDragContext* context) {
  for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
    gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
    const bool match = g_strcmp0(name, kUriListTarget) == 0;
    g_free(name);
    if (match) return true;
  }
  return false;
}

// Turns the dropped URI list into local paths. A URI that names no local file, such as an http
// one, is skipped, so the result can be shorter than the list or empty. File names may hold any
// bytes, while these paths later travel as JSON, hence the conversion to UTF-8.
std::vector<std::string> dropped_paths(GtkSelectionData* data) {
  std::vector<std::string> paths;
  gchar** uris = gtk_selection_data_get_uris(data);
  if (uris == nullptr) return paths;
  for (gchar** uri = uris; *uri != nullptr; ++uri) {
    gchar* filename = g_filename_from_uri(*uri, nullptr, nullptr);
    if (filename == nullptr) continue;
    paths.push_back(utf8_lossy(filename));
    g_free(filename);
  }
  g_strfreev(uris);
  return paths;
}

// The editing items of the web engine's menu, the only ones it keeps: everything else it would
// offer (Back, Forward, Stop, Reload, opening or saving what is under the pointer, the
// inspector) navigates or leaves the page.
bool is_editing_item(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
      return true;
    // Actions not listed are refused, so an item that a newer engine adds does not appear by
    // itself.
    default:
      return false;
  }
}

// The page's base background (its --bg-base) in each theme.
constexpr const char* kDarkBase = "#020617";
constexpr const char* kLightBase = "#F8FAFC";

// Runs before the page's own scripts at each load: the root element carries the theme as the
// page's own theme code would set it, so that the page's style sheet draws its first frame in it.
std::string theme_script(bool dark) {
  // One of two literals, so no text from the caller is joined into the script. Dark gives
  // dataset.theme = 'dark', both classes switched on and colorScheme = 'dark'.
  const std::string theme = dark ? "dark" : "light";
  return "(() => { const root = document.documentElement; root.dataset.theme = '" + theme +
         "'; root.classList.toggle('theme-dark', " + (dark ? "true" : "false") + "); root.classList.toggle('dark', " +
         (dark ? "true" : "false") + "); root.style.colorScheme = '" + theme + "'; })();";
}

// The page's part before a quit: its host module saves the edits it holds.
constexpr const char* kFinishEditsBody =
    "const host = window.__skiffdropHost;"
    " if (host && typeof host.finishEdits === 'function') await host.finishEdits();"
    " return true;";

// One `finish_edits`: whichever of the page's answer and the limit comes first calls `done`.
struct FinishEdits {
  std::function<void()> done;
  // Zero when no timer is waiting. The timer's own callback clears it before calling finish().
  guint limit_source = 0;
  bool called = false;

  void finish() {
    // Marked before `done` runs, so the later of the answer and the limit finds it set and does
    // nothing.
    if (std::exchange(called, true)) return;
    if (limit_source != 0) g_source_remove(std::exchange(limit_source, 0));
    done();
  }
};

}  // namespace

// Where one file drag over the view stands. GTK sends "drag-leave" before "drag-drop", so a
// leave is only reported when no drop follows it in the same turn of the loop.
struct PageView::Drag {
  bool active = false;
  // The drag has begun but its paths have not arrived. Until they do, motion sends no drag-over,
  // so the page hears drag-enter first.
  bool enter_pending = false;
  // Set by the drop; it tells on_drag_data that the arriving paths end the drag instead of opening
  // it.
  bool dropping = false;
  // A leave was seen and waits for the idle callback to confirm it; a motion or a drop clears it.
  bool leave_pending = false;
  // Last pointer position in the widget's coordinates, before position_json scales it.
  int x = 0;
  int y = 0;
  // Id of the queued idle callback, or zero when there is none.
  guint leave_source = 0;
};

// The order of the steps is fixed by what each one needs: the context takes the data manager, the
// view takes the context and the content manager when it is created, and the window takes the
// view.
PageView::PageView(PageViewOptions options) : options_(std::move(options)), drag_(std::make_unique<Drag>()) {
  WebKitWebsiteDataManager* data = nullptr;
  // Without a storage folder, or when it cannot be made private, the page's data is held in memory
  // and ends with the process.
  if (!options_.storage_dir.empty() && make_private_folder(options_.storage_dir)) {
    const auto cache = options_.storage_dir / "cache";
    make_private_folder(cache);
    data = webkit_website_data_manager_new("base-data-directory", options_.storage_dir.c_str(), "base-cache-directory",
                                           cache.c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  webkit_web_context_register_uri_scheme(context_, std::string(shell::kPageScheme).c_str(), &PageView::on_scheme_request,
                                         this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // A custom scheme is not treated as secure by itself; without this mark the page would lack the
  // features that engines keep for secure origins.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(shell::kPageScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(shell::kPageScheme).c_str());
  // The signal asks for the permissions known beforehand: the page's own origin is listed as
  // allowed and no origin as refused. Requests made later go through on_permission.
  g_signal_connect(context_, "initialize-notification-permissions",
                   G_CALLBACK(+[](WebKitWebContext* context, gpointer) {
                     WebKitSecurityOrigin* ours = webkit_security_origin_new_for_uri(shell::kPageStartUri.data());
                     GList* allowed = g_list_append(nullptr, ours);
                     webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
                     g_list_free(allowed);
                     webkit_security_origin_unref(ours);
                   }),
                   nullptr);

  content_ = webkit_user_content_manager_new();
  // Connected before the handler is registered, so that no message can arrive with nobody
  // listening. The signal's detail must equal the registered name, which is why both use
  // kHandlerName.
  g_signal_connect(content_, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                   G_CALLBACK(&PageView::on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kHandlerName, nullptr);

  // Both properties can be set only at construction, so the context and the content manager must
  // exist by now.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_,
                                       nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // A view without a GPU (a virtual display, a remote session) must still draw.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(&PageView::on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&PageView::on_create), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(&PageView::on_permission), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(&PageView::on_context_menu), this);
  // A crashed or killed web process leaves an empty view: start the page again.
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
                     webkit_web_view_load_uri(view, shell::kPageStartUri.data());
                   }),
                   nullptr);
  // Connected before WebKit's own handlers run (they are the class handlers), so file drags
  // never reach it.
  g_signal_connect(view_, "drag-motion", G_CALLBACK(&PageView::on_drag_motion), this);
  g_signal_connect(view_, "drag-leave", G_CALLBACK(&PageView::on_drag_leave), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(&PageView::on_drag_drop), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(&PageView::on_drag_data), this);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, options_.title.c_str());
  gtk_window_set_default_size(window_, options_.width, options_.height);
  GdkGeometry hints{};
  hints.min_width = options_.min_width;
  hints.min_height = options_.min_height;
  // Only the fields named by the mask are read, so the zeros elsewhere in `hints` set no limit.
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  window_style_ = gtk_css_provider_new();
  // Added once, to this window's own style context; set_theme later replaces the provider's text
  // without adding another.
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(window_style_),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // Uses view_, content_ and window_style_, so it cannot run earlier. It also puts the theme
  // script in place before the first load.
  set_theme(options_.theme);
  g_signal_connect(window_, "delete-event", G_CALLBACK(&PageView::on_delete), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(&PageView::on_focus_in), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&PageView::on_window_state), this);
  g_signal_connect(window_, "hide", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<PageView*>(self)->hidden_ = true;
                   }),
                   this);
  g_signal_connect(window_, "show", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* page = static_cast<PageView*>(self);
                     // The exchange clears the mark, so one hide gives one window-resumed, and a
                     // show that follows no hide gives none.
                     if (!std::exchange(page->hidden_, false)) return;
                     page->emit("window-resumed", "null");
                   }),
                   this);
  // The view's widgets die with the window; keep our own reference until we go.
  g_object_ref_sink(window_);
}

// The idle callback and the signal handlers hold `this`, so they are cut off first: destroying the
// window can emit signals such as "hide", which would call into an object that is going away. The
// view needs no unref here, because the window's container owns it.
PageView::~PageView() {
  if (drag_->leave_source != 0) g_source_remove(drag_->leave_source);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(content_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(window_);
  g_object_unref(window_style_);
  g_object_unref(content_);
  g_object_unref(context_);
}

void PageView::load(const std::string& uri) {
  webkit_web_view_load_uri(view_, uri.c_str());
}

// Works from each state the window can be in: show_all brings back a hidden one, deiconify a
// minimised one, and present raises one that lies behind others.
void PageView::show() {
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_window_deiconify(window_);
  gtk_window_present(window_);
}

// Sets the theme in three places: the view's background, the window's background and the script
// for coming loads. Any value other than "dark" counts as light. A page that is already loaded
// keeps its own theme, since the script runs only at the start of a document.
void PageView::set_theme(std::string_view theme) {
  const bool dark = theme == "dark";
  const char* base = dark ? kDarkBase : kLightBase;
  GdkRGBA colour{};
  gdk_rgba_parse(&colour, base);
  webkit_web_view_set_background_color(view_, &colour);
  const std::string css = std::string("window { background-color: ") + base + "; }";
  gtk_css_provider_load_from_data(window_style_, css.c_str(), -1, nullptr);
  // Scripts add up, so the previous theme's script must go before the new one is added. This
  // removes every user script of the manager; another one added elsewhere would be lost at each
  // change of theme.
  webkit_user_content_manager_remove_all_scripts(content_);
  WebKitUserScript* script =
      webkit_user_script_new(theme_script(dark).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
}

// Asks the page to save its edits and calls `done` once, after the page's answer or after `limit`,
// whichever comes first. `done` runs from the main loop and not inside this call. When the
// program's page is not showing there is nothing to ask, and an idle callback calls it.
void PageView::finish_edits(std::chrono::milliseconds limit, std::function<void()> done) {
  auto* finishing = new FinishEdits{std::move(done)};
  if (!shows_our_page()) {
    // Not within this call: the caller's state is whole when `done` runs.
    g_idle_add(
        [](gpointer data) -> gboolean {
          std::unique_ptr<FinishEdits> owned(static_cast<FinishEdits*>(data));
          owned->finish();
          return G_SOURCE_REMOVE;
        },
        finishing);
    return;
  }
  // The script's answer owns the record: it always comes, even long after the limit.
  finishing->limit_source = g_timeout_add(
      static_cast<guint>(limit.count()),
      [](gpointer data) -> gboolean {
        auto* state = static_cast<FinishEdits*>(data);
        // Returning G_SOURCE_REMOVE already ends this source; with the id cleared, finish() does
        // not try to remove it a second time. The record is not deleted here, because the script's
        // answer still points to it.
        state->limit_source = 0;
        state->finish();
        return G_SOURCE_REMOVE;
      },
      finishing);
  webkit_web_view_call_async_javascript_function(
      view_, kFinishEditsBody, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        // Deletes the record on the way out. If the answer came first, finish() also removes the
        // timer, which would otherwise fire with a pointer to the deleted record.
        std::unique_ptr<FinishEdits> owned(static_cast<FinishEdits*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
        // The outcome is released unread: a script that failed lets `done` run just as one that
        // succeeded.
        if (value != nullptr) g_object_unref(value);
        g_clear_error(&error);
        owned->finish();
      },
      finishing);
}

// The view has no URI before its first load, and that counts as not showing the page.
bool PageView::shows_our_page() const {
  const char* uri = webkit_web_view_get_uri(view_);
  return uri != nullptr && shell::is_page_uri(uri);
}

// Calls the page's host object with the name and the payload as strings, so a payload of null
// arrives as the text "null". Nothing is queued: the event is lost when another page is showing or
// the host object does not exist yet.
void PageView::emit(std::string_view name, std::string_view payload_text) {
  if (!shows_our_page()) return;
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  const std::string name_text = valid_utf8(name);
  const std::string payload = valid_utf8(payload_text);
  g_variant_dict_insert(&args, "name", "s", name_text.c_str());
  g_variant_dict_insert(&args, "payload", "s", payload.c_str());
  static constexpr const char* kBody =
      "if (window.__skiffdropHost && typeof window.__skiffdropHost.emit === 'function')"
      " window.__skiffdropHost.emit(name, payload);";
  // The dictionary's entries become the variables `name` and `payload` in the script, so their
  // text is not parsed as code. With no callback, the outcome goes unreported.
  webkit_web_view_call_async_javascript_function(view_, kBody, -1, g_variant_dict_end(&args), nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
}

// Sends a batch with one script call where emit would need one for each event. The order of
// `events` is kept, and the whole batch is dropped when the program's page is not showing.
void PageView::emit_all(const std::vector<PageEvent>& events) {
  if (events.empty() || !shows_our_page()) return;
  // One text for all of them, read by the page itself: names and payloads stay arguments, never
  // script text. A listener's failure does not keep the later events from the page.
  nlohmann::json list = nlohmann::json::array();
  // Each event becomes a pair: event a with payload 1 and event b with payload null give
  // [["a","1"],["b","null"]], which the script takes apart again.
  for (const PageEvent& event : events) list.push_back({valid_utf8(event.name), valid_utf8(event.payload)});
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  const std::string text = list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  g_variant_dict_insert(&args, "events", "s", text.c_str());
  static constexpr const char* kBody =
      "const host = window.__skiffdropHost;"
      " if (host && typeof host.emit === 'function')"
      " for (const [name, payload] of JSON.parse(events)) {"
      " try { host.emit(name, payload); } catch (error) { console.error(error); } }";
  webkit_web_view_call_async_javascript_function(view_, kBody, -1, g_variant_dict_end(&args), nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
}

// Answers a request for the page's scheme from the files in the options. A URI that cannot be
// served ends as a not-found error, so the page sees a failed load and no response with a status.
void PageView::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* page = static_cast<PageView*>(self);
  auto served = shell::serve_page_uri(page->options_.files, webkit_uri_scheme_request_get_uri(request));
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().text.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gsize size = served->body.size();
  // Moved to the heap so that the bytes object can lend out the string's buffer without a copy;
  // its free function deletes the string after the last reader. The size was read earlier because
  // the moved-from body can no longer tell it.
  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); },
                                             body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  // The content type is the part before any parameters: "text/html; charset=utf-8" gives
  // "text/html". Without a semicolon, find returns npos and substr keeps the whole string. The
  // header below carries the full value.
  const std::string mime = served->mime.substr(0, served->mime.find(';'));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->mime.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(shell::kPageContentSecurityPolicy).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The response takes ownership of `headers`, so they are not released here.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

namespace {

// Gives a value only when the property is a string. A missing property or a number gives nullopt,
// and nothing is converted to text.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
  JSCValue* property = jsc_value_object_get_property(object, name);
  std::optional<std::string> out;
  if (jsc_value_is_string(property)) {
    gchar* text = jsc_value_to_string(property);
    out = text;
    g_free(text);
  }
  g_object_unref(property);
  return out;
}

}  // namespace

// Receives a page call as an object with `call`, `args` and, for tagged calls, `known`. TRUE tells
// the engine that the reply is taken care of, even if it comes later: the answer function shares
// ownership of the ReplyOnce and keeps it alive for as long as the call handler holds on to it.
gboolean PageView::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                     gpointer self) {
  auto* page = static_cast<PageView*>(self);
  std::string call;
  // Stays in place when `args` is missing or is not an object.
  std::string args = "{}";
  ReplyTagging tagging;
  if (jsc_value_is_object(value)) {
    call = string_property(value, "call").value_or("");
    JSCValue* args_value = jsc_value_object_get_property(value, "args");
    if (jsc_value_is_object(args_value)) {
      gchar* json = jsc_value_to_json(args_value, 0);
      if (json != nullptr) args = json;
      g_free(json);
    }
    g_object_unref(args_value);
    tagging.tagged = answers_with_tag(call);
    if (tagging.tagged) tagging.known = string_property(value, "known").value_or("");
  }
  // Copied before `tagging` moves into the reply. It has a value exactly for tagged calls, so the
  // handler can tell an untagged call from a tagged one whose tag is empty.
  std::optional<std::string> known;
  if (tagging.tagged) known = tagging.known;
  auto once = std::make_shared<ReplyOnce>(reply, jsc_value_get_context(value), std::move(tagging));
  BridgeReply answer = [once](bool ok, std::string json) { once->answer(ok, std::move(json)); };
  if (!page->shows_our_page()) {
    answer(false, dump_json("Calls are served only to the program's own page"));
    return TRUE;
  }
  if (call.empty()) {
    answer(false, dump_json("A call needs a name"));
    return TRUE;
  }
  // With no handler set, the last owners of the ReplyOnce go when this function returns, and its
  // destructor sends the page a failure.
  if (page->options_.on_call) page->options_.on_call(call, args, known, std::move(answer));
  return TRUE;
}

// Rules on navigations and new windows; for other decisions FALSE leaves the engine its default.
// Reloads and history moves are dropped first, without a report, even when they lead to the page
// itself. Then the page's own URIs pass, and the rest are refused and reported to
// on_refused_navigation.
gboolean PageView::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* page = static_cast<PageView*>(self);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string target = uri == nullptr ? "" : uri;
  // The page is loaded once and lives as long as the window: a reload would start it over with
  // the window at the size and place the old page gave it, and nothing lies behind or ahead.
  const WebKitNavigationType kind = webkit_navigation_action_get_navigation_type(action);
  if (kind == WEBKIT_NAVIGATION_TYPE_RELOAD || kind == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // The type is checked too, so a new window is refused even for one of the page's own URIs.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && shell::is_page_uri(target)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (page->options_.on_refused_navigation) page->options_.on_refused_navigation(target);
  return TRUE;
}

// Returning null means that no new view is made; the address is only reported, as for a refused
// navigation.
GtkWidget* PageView::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
  auto* page = static_cast<PageView*>(self);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (page->options_.on_refused_navigation) page->options_.on_refused_navigation(uri == nullptr ? "" : uri);
  return nullptr;
}

// Grants notifications, and those only while the program's page is showing; other requests, such
// as for the camera or the location, are denied. TRUE says the request was decided here.
gboolean PageView::on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer self) {
  auto* page = static_cast<PageView*>(self);
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request) && page->shows_our_page()) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

// Works in two passes over the menu the engine proposes: the first drops the items that are not
// for editing, the second tidies the separators left behind.
gboolean PageView::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                   gpointer) {
  // Removed from the end, so that the positions still to visit stay where they were.
  for (guint i = webkit_context_menu_get_n_items(menu); i-- > 0;) {
    WebKitContextMenuItem* item = webkit_context_menu_get_item_at_position(menu, i);
    // Separators wait for the second pass, since which of them are needed depends on the items
    // that remain.
    if (webkit_context_menu_item_is_separator(item)) continue;
    if (!is_editing_item(webkit_context_menu_item_get_stock_action(item))) webkit_context_menu_remove(menu, item);
  }
  // No separator at either end or beside another one.
  bool previous_was_separator = true;
  for (guint i = 0; i < webkit_context_menu_get_n_items(menu);) {
    WebKitContextMenuItem* item = webkit_context_menu_get_item_at_position(menu, i);
    const bool separator = webkit_context_menu_item_is_separator(item);
    if (separator && previous_was_separator) {
      webkit_context_menu_remove(menu, item);
      // The position is not advanced, because the removal has moved the next item into it.
      continue;
    }
    previous_was_separator = separator;
    ++i;
  }
  // The loop can leave one separator at the end: from separator, Copy, separator, separator,
  // Paste, separator it leaves Copy, separator, Paste, separator, and this step removes the last.
  // The test for n > 0 matters because the flag is still true for an empty menu, where n - 1 would
  // wrap around.
  if (const guint n = webkit_context_menu_get_n_items(menu); n > 0 && previous_was_separator) {
    webkit_context_menu_remove(menu, webkit_context_menu_get_item_at_position(menu, n - 1));
  }
  // An empty menu is not shown at all.
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

// Decides what closing the window means. FALSE lets GTK destroy it, which happens only when
// close_for_real is set and says so. Otherwise the window is hidden, or minimised when can_hide
// says no; an unset can_hide counts as yes.
gboolean PageView::on_delete(GtkWidget* widget, GdkEvent*, gpointer self) {
  auto* page = static_cast<PageView*>(self);
  if (page->options_.close_for_real && page->options_.close_for_real()) return FALSE;
  if (page->options_.can_hide && !page->options_.can_hide()) {
    gtk_window_iconify(page->window_);
    return TRUE;
  }
  gtk_widget_hide(widget);
  return TRUE;
}

gboolean PageView::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<PageView*>(self)->emit("window-focus", "null");
  // FALSE lets GTK's own focus handling go on.
  return FALSE;
}

gboolean PageView::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  // Both masks are needed: the first says that the minimised state changed, the second that it is
  // now off. Maximising a visible window changes another bit and does not count.
  const bool unminimised = (event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) != 0 &&
                           (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) == 0;
  if (unminimised) static_cast<PageView*>(self)->emit("window-resumed", "null");
  return FALSE;
}

// Turns GTK's logical coordinates into device pixels: with a scale factor of 2, the point 100, 40
// becomes {"x":200,"y":80}.
std::string PageView::position_json(int x, int y) const {
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(view_));
  return dump_json(nlohmann::json{{"x", x * scale}, {"y", y * scale}});
}

// The first motion of a drag only asks for the paths; on_drag_data sends drag-enter when they
// arrive, and motions after that send drag-over. TRUE claims the drag and keeps the engine's
// handler from running, while a drag without URIs gets FALSE and is left to the engine.
gboolean PageView::on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                  gpointer self) {
  if (!offers_uris(context)) return FALSE;
  auto* page = static_cast<PageView*>(self);
  Drag& drag = *page->drag_;
  drag.x = x;
  drag.y = y;
  if (drag.leave_pending) {
    // Left and came back in the same turn: still the same drag.
    drag.leave_pending = false;
  }
  if (!drag.active) {
    drag.active = true;
    drag.enter_pending = true;
    drag.dropping = false;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriListTarget), time);
  } else if (!drag.enter_pending) {
    page->emit("drag-over", "{\"position\":" + page->position_json(x, y) + "}");
  }
  // Sent on each motion, also while the paths are still awaited, so that the source knows a copy
  // would be accepted.
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

// Records the leave and lets an idle callback decide whether it was real. The signal has no return
// value with which to claim it, so its emission is stopped to keep it from the engine's handler.
void PageView::on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer self) {
  if (!offers_uris(context)) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  auto* page = static_cast<PageView*>(self);
  Drag& drag = *page->drag_;
  if (!drag.active || drag.dropping) return;
  drag.leave_pending = true;
  // One queued callback is enough: it reads the flags when it runs, so leaving, returning and
  // leaving again gives a single report.
  if (drag.leave_source != 0) return;
  drag.leave_source = g_idle_add(
      [](gpointer data) -> gboolean {
        auto* view = static_cast<PageView*>(data);
        Drag& state = *view->drag_;
        state.leave_source = 0;
        // A motion since then has cleared leave_pending, or a drop has set dropping; in either
        // case the drag goes on and nothing is sent.
        if (state.leave_pending && !state.dropping) {
          // Resetting the whole record loses no queued source, since leave_source was cleared
          // above.
          state = Drag{};
          view->emit("drag-leave", "null");
        }
        return G_SOURCE_REMOVE;
      },
      page);
}

gboolean PageView::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                gpointer self) {
  if (!offers_uris(context)) return FALSE;
  auto* page = static_cast<PageView*>(self);
  Drag& drag = *page->drag_;
  // Set again because the idle callback may already have reset the record, and on_drag_data
  // ignores data for an inactive drag.
  drag.active = true;
  drag.dropping = true;
  drag.leave_pending = false;
  drag.x = x;
  drag.y = y;
  // The paths are requested again because those sent with drag-enter were not kept. The page gets
  // drag-drop when they arrive.
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriListTarget), time);
  return TRUE;
}

// Receives the answers to both requests, the one from the first motion and the one from the drop,
// and tells them apart by `dropping`. The emission is stopped so that the engine's handler does
// not see the data too.
void PageView::on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                            guint time, gpointer self) {
  auto* page = static_cast<PageView*>(self);
  Drag& drag = *page->drag_;
  if (!drag.active || !offers_uris(context)) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  nlohmann::json paths = dropped_paths(data);
  // Uses the position stored by the latest motion or drop; the coordinates that come with this
  // signal are ignored.
  const std::string position = page->position_json(drag.x, drag.y);
  if (drag.dropping) {
    // TRUE reports success to the source, and FALSE tells it not to delete the files.
    gtk_drag_finish(context, TRUE, FALSE, time);
    // A leave still queued must be removed while its id is known, because the reset below forgets
    // it.
    if (drag.leave_source != 0) g_source_remove(drag.leave_source);
    drag = Drag{};
    page->emit("drag-drop", "{\"paths\":" + dump_json(paths) + ",\"position\":" + position + "}");
    return;
  }
  // Clearing the flag makes drag-enter go out once per drag and opens the way for drag-over.
  if (drag.enter_pending) {
    drag.enter_pending = false;
    page->emit("drag-enter", "{\"paths\":" + dump_json(paths) + ",\"position\":" + position + "}");
  }
}

}  // namespace skiff::app
