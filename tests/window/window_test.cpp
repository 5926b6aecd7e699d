#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "app/host_calls.h"
#include "app/page_view.h"
#include "commands/dispatcher.h"
#include "support/session_bus.h"
#include "support/temp_dir.h"
#include "util/async_runtime.h"

// Xlib names a macro Status; nothing below needs it.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#undef Status

// The window's page, bridge and drags under a private X server, with a test page of its own.

// GTK, GLib, WebKit and the libraries under them keep caches for the life of the process; the
// leak check looks at our code only.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3\nleak:libgdk-3\nleak:libwebkit2gtk\nleak:libjavascriptcoregtk\nleak:libglib-2.0\n"
         "leak:libgobject-2.0\nleak:libgio-2.0\nleak:libfontconfig\nleak:libpango\nleak:libcairo\n"
         "leak:libharfbuzz\nleak:libX11\nleak:libxcb\nleak:libgdk_pixbuf\nleak:libatk\nleak:libatspi\n"
         "leak:libepoxy\nleak:libEGL\nleak:libxkbcommon\nleak:libsoup\nleak:libdbus\n";
}

namespace skiff::app {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

pid_t xvfb_pid = -1;
bool display_ready = false;

class XvfbEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    if (std::system("command -v Xvfb >/dev/null 2>&1") != 0) return;
    int fds[2];
    if (pipe(fds) != 0) return;
    xvfb_pid = fork();
    if (xvfb_pid == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) return;
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    // A bus of the test's own: with none, GLib would start one on demand that outlives the test.
    bus_folder_ = std::make_unique<test::TempDir>("skiff-window-bus");
    bus_ = std::make_unique<test::SessionBus>(bus_folder_->path());
    if (!bus_->error().empty()) return;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    display_ready = gtk_init_check(nullptr, nullptr);
  }
  void TearDown() override {
    if (xvfb_pid > 0) {
      kill(xvfb_pid, SIGTERM);
      waitpid(xvfb_pid, nullptr, 0);
    }
    // GLib ends a process whose session bus goes away; this one ends by itself.
    if (GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(session, FALSE);
      g_object_unref(session);
    }
    bus_.reset();
    bus_folder_.reset();
  }

 private:
  std::unique_ptr<test::TempDir> bus_folder_;
  std::unique_ptr<test::SessionBus> bus_;
};

const auto* const kXvfb = testing::AddGlobalTestEnvironment(new XvfbEnvironment);

// Turns the GTK loop until `done` holds or a generous limit passes.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
  }
  return true;
}

void spin_for(std::chrono::milliseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  spin_until([&] { return std::chrono::steady_clock::now() >= until; }, span + 1s);
}

// The X server, when it takes input from the XTest extension; null otherwise.
Display* xtest_display() {
  Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  return XTestQueryExtension(x, &event_base, &error_base, &major, &minor) ? x : nullptr;
}

void offer_files(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  const gchar* uris[] = {"file:///tmp/drop%20test/a%20b.txt", "file:///tmp/drop%20test/%FF.html", nullptr};
  gtk_selection_data_set_uris(data, const_cast<gchar**>(uris));
}

class NoSurface final : public AppHandle {
 public:
  Result<std::filesystem::path> app_data_folder() override { return fail("none"); }
  Status set_autostart(bool) override { return {}; }
  Status refresh_tray_language(const std::string&) override { return {}; }
};

class WindowTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!display_ready) GTEST_SKIP() << "no X server (Xvfb) for the window tests";
    dispatcher_ = std::make_shared<Dispatcher>(runtime_.executor(), runtime_.blocking(), std::make_shared<NoSurface>());
    PageViewOptions options;
    options.files = shell::embedded_page_files();
    options.on_call = [this](const std::string& call, const std::string& args,
                             const std::optional<std::string>& known, BridgeReply reply) {
      known_answers_.push_back(known);
      if (answer_ && answer_(call, reply)) return;
      route_page_call(page_->window(), *dispatcher_, call, args, known, std::move(reply));
    };
    options.on_refused_navigation = [this](const std::string& uri) { refused_.push_back(uri); };
    page_ = std::make_unique<PageView>(std::move(options));
    gtk_window_move(page_->window(), 0, 0);
    page_->show();
    page_->load();
    ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(page_->view()) && script("return 1") == "1"; }));
  }

  // Runs `body` as an async function in the page; its value as JSON, or "error: ..." when it threw.
  std::string script(const std::string& body) {
    struct Outcome {
      bool done = false;
      std::string text;
    } outcome;
    webkit_web_view_call_async_javascript_function(
        page_->view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          auto* out = static_cast<Outcome*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
          if (value == nullptr) {
            out->text = std::string("error: ") + (error ? error->message : "?");
            g_clear_error(&error);
          } else {
            gchar* text = jsc_value_is_undefined(value) ? g_strdup("undefined") : jsc_value_to_json(value, 0);
            out->text = text ? text : "null";
            g_free(text);
            g_object_unref(value);
          }
          out->done = true;
        },
        &outcome);
    if (!spin_until([&] { return outcome.done; })) return "error: no answer";
    return outcome.text;
  }

  json events() { return json::parse(script("return window.__events"), nullptr, false); }

  std::string page_uri() { return webkit_web_view_get_uri(page_->view()); }

  AsyncRuntime runtime_{2, 1};
  // Answers a call in place of the dispatcher when it returns true.
  std::function<bool(const std::string& call, BridgeReply& reply)> answer_;
  std::vector<std::optional<std::string>> known_answers_;
  std::shared_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<PageView> page_;
  std::vector<std::string> refused_;
};

TEST_F(WindowTest, CallsResolveOrRejectAndOnlyOurOwnScriptsRun) {
  // The policy keeps the inline script out; the page's own file ran.
  EXPECT_EQ(script("return typeof window.inlineScriptRan"), "\"undefined\"");
  EXPECT_EQ(script("return typeof window.call"), "\"function\"");

  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(page_->window()));
  EXPECT_EQ(json::parse(script("return await window.call('host:window.inner_size')")),
            json::parse(R"({"ok":true,"value":{"width":)" + std::to_string(380 * scale) + R"(,"height":)" +
                        std::to_string(680 * scale) + "}}"));
  EXPECT_EQ(json::parse(script("return await window.call('x', {a: 1})")),
            json::parse(R"({"ok":false,"error":"Command x not found"})"));
  EXPECT_EQ(json::parse(script("return await window.call('host:window.nope')")),
            json::parse(R"({"ok":false,"error":"Command host:window.nope not found"})"));
  EXPECT_EQ(json::parse(script("return await window.call('host:shell.open', {url: 'file:///etc/passwd'})")),
            json::parse(R"({"ok":false,"error":"Only https links can be opened: file:///etc/passwd"})"));
}

TEST_F(WindowTest, AHistoryCallNamesTheAnswerThePageHoldsAndGetsWhatChanged) {
  const std::string changes = R"({"tag":"7.2","base":"7.1","keep":1,"replace":[],"tail":[{"message_id":"m2"}]})";
  answer_ = [&changes](const std::string& call, BridgeReply& reply) {
    if (call != "get_chat_history") return false;
    reply(true, changes);
    return true;
  };
  const std::string post =
      "const post = async (m) => JSON.parse(await window.webkit.messageHandlers.skiffdrop.postMessage(m));"
      "const args = {deviceId: 'd'};";
  known_answers_.clear();
  // The command's answer travels as it is, under "changes".
  EXPECT_EQ(json::parse(script(post + "return await post({call: 'get_chat_history', args, known: '7.1'});")),
            json::parse(R"({"ok":true,"changes":)" + changes + "}"));
  // Without a tag the call still asks for changes (against nothing held).
  script(post + "return await post({call: 'get_chat_history', args});");
  // Other calls carry no tag and answer a value.
  json other = json::parse(script(post + "return await post({call: 'host:window.is_maximized', args: {}, known: 'x'});"));
  EXPECT_TRUE(other.contains("value")) << other.dump();
  ASSERT_EQ(known_answers_.size(), 3u);
  EXPECT_EQ(known_answers_[0], std::optional<std::string>("7.1"));
  EXPECT_EQ(known_answers_[1], std::optional<std::string>(""));
  EXPECT_EQ(known_answers_[2], std::nullopt);
}

TEST_F(WindowTest, EventsFromARuntimeThreadArriveAsArguments) {
  auto sink = std::make_shared<PageEventSink>([this] { return page_.get(); });
  // A payload that would break out of any script it were spliced into.
  const std::string tricky = R"({"file_name":"');alert(1);//\u2028 \"x\""})";
  boost::asio::post(runtime_.executor(), [sink, tricky] {
    sink->emit("devices-changed", "null");
    sink->emit("chat-message-updated", tricky);
  });
  ASSERT_TRUE(spin_until([&] { return events().size() == 2; })) << events().dump();
  auto received = events();
  EXPECT_EQ(received[0], json::parse(R"({"name":"devices-changed","payload":null})"));
  EXPECT_EQ(received[1]["name"], "chat-message-updated");
  EXPECT_EQ(received[1]["payload"], json::parse(tricky));
}

// The page takes back-end events in runs, at most one a frame: a burst costs the page a few
// runs (each drawn once), not one script run per event, and arrives whole and in order.
TEST_F(WindowTest, ABurstOfEventsArrivesWholeAndInOrderInFewerRunsThanEvents) {
  auto sink = std::make_shared<PageEventSink>([this] { return page_.get(); });
  constexpr int kBurst = 2000;
  boost::asio::post(runtime_.executor(), [sink] {
    for (int i = 0; i < kBurst; ++i) sink->emit("chat-message-updated", "{\"n\":" + std::to_string(i) + "}");
  });
  ASSERT_TRUE(spin_until([&] { return events().size() == kBurst; }, 30s)) << events().size();
  auto received = events();
  for (int i = 0; i < kBurst; ++i) ASSERT_EQ(received[i]["payload"]["n"], i) << "event " << i;
  json runs = json::parse(script("return window.__eventRuns"));
  ASSERT_EQ(runs.size(), static_cast<std::size_t>(kBurst));
  EXPECT_LT(runs.back().get<int>() - runs.front().get<int>() + 1, kBurst / 10);
  // A single event later still comes at once, in a run of its own.
  boost::asio::post(runtime_.executor(), [sink] { sink->emit("devices-changed", "null"); });
  ASSERT_TRUE(spin_until([&] { return events().size() == kBurst + 1; }));
  EXPECT_EQ(events().back()["name"], "devices-changed");
}

TEST_F(WindowTest, ForeignNavigationIsRefusedUnanswered) {
  const std::string start = page_uri();
  script("location.href = 'http://127.0.0.1:47001/elsewhere'; return 1");
  script("window.open('http://127.0.0.1:47001/popup'); return 1");
  script("const f = document.createElement('iframe'); f.src = 'http://127.0.0.1:47001/frame';"
         " document.body.appendChild(f); return 1");
  spin_for(500ms);
  std::string refused_list;
  for (const auto& uri : refused_) refused_list += uri + " ";
  SCOPED_TRACE("refused: " + refused_list);
  EXPECT_EQ(page_uri(), start);
  EXPECT_NE(std::find(refused_.begin(), refused_.end(), "http://127.0.0.1:47001/elsewhere"), refused_.end());
  EXPECT_NE(std::find(refused_.begin(), refused_.end(), "http://127.0.0.1:47001/popup"), refused_.end());
  // Our own page still answers.
  EXPECT_EQ(json::parse(script("return await window.call('host:window.scale_factor')"))["ok"], true);
}

// A real drag through the X server: a source window offers two files, the pointer carries
// them onto the view and lets go.
TEST_F(WindowTest, FileDragGivesDropEventsAndNoNavigation) {
  Display* x = xtest_display();
  if (x == nullptr) GTEST_SKIP() << "no XTest";

  GtkWidget* source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(source), 120, 120);
  gtk_window_move(GTK_WINDOW(source), 700, 100);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(source), box);
  GtkTargetEntry uri_list{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &uri_list, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(&offer_files), nullptr);
  gtk_widget_show_all(source);
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(source); }));
  spin_for(300ms);
  const std::string start = page_uri();

  auto move = [&](int px, int py) {
    XTestFakeMotionEvent(x, -1, px, py, CurrentTime);
    XFlush(x);
    spin_for(30ms);
  };
  move(760, 160);
  XTestFakeButtonEvent(x, 1, True, CurrentTime);
  XFlush(x);
  spin_for(50ms);
  for (int step = 0; step <= 20; ++step) move(760 - step * 28, 160 + step * 6);
  spin_for(200ms);
  move(200, 282);
  spin_for(200ms);
  XTestFakeButtonEvent(x, 1, False, CurrentTime);
  XFlush(x);

  ASSERT_TRUE(spin_until(
      [&] {
        auto e = events();
        return e.is_array() && !e.empty() && e.back()["name"] == "drag-drop";
      },
      10s))
      << events().dump();
  auto received = events();
  std::vector<std::string> names;
  for (const auto& e : received) names.push_back(e["name"]);
  EXPECT_EQ(names.front(), "drag-enter");
  const auto& drop = received.back()["payload"];
  EXPECT_EQ(drop["paths"], json::parse(R"(["/tmp/drop test/a b.txt","/tmp/drop test/\ufffd.html"])"));
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(page_->window()));
  EXPECT_EQ(drop["position"], json::parse("{\"x\":" + std::to_string(200 * scale) + ",\"y\":" +
                                          std::to_string(282 * scale) + "}"));
  EXPECT_EQ(std::count(names.begin(), names.end(), "drag-leave"), 0);
  spin_for(300ms);
  EXPECT_EQ(page_uri(), start);
  EXPECT_TRUE(refused_.empty());
  gtk_widget_destroy(source);
}

// The page refreshes when its window comes back: it hears "window-focus" when the window takes
// the keyboard and "window-resumed" when it is shown again after a hide.
TEST_F(WindowTest, WindowFocusAndResumeReachThePage) {
  Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  GtkWidget* window = GTK_WIDGET(page_->window());
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e["name"]);
    return out;
  };
  auto count = [&](const std::string& name) {
    auto all = names();
    return std::count(all.begin(), all.end(), name);
  };
  gtk_widget_hide(window);
  spin_for(100ms);
  page_->show();
  ASSERT_TRUE(spin_until([&] { return count("window-resumed") == 1; }, 10s)) << events().dump();
  EXPECT_EQ(events().back()["payload"], nullptr);

  // The keyboard goes elsewhere, then back to the window.
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(window); }));
  XSetInputFocus(x, None, RevertToNone, CurrentTime);
  XFlush(x);
  spin_for(300ms);
  const auto focus_before = count("window-focus");
  XSetInputFocus(x, GDK_WINDOW_XID(gtk_widget_get_window(window)), RevertToParent, CurrentTime);
  XFlush(x);
  EXPECT_TRUE(spin_until([&] { return count("window-focus") > focus_before; }, 10s)) << events().dump();
  // Showing a window that is already shown is no return.
  page_->show();
  spin_for(300ms);
  EXPECT_EQ(count("window-resumed"), 1);
}

// The labels of the menu items of every popup menu on screen (the web engine's menu among them),
// without their mnemonic marks; empty when no menu is open.
std::vector<std::string> open_menu_labels() {
  std::vector<std::string> labels;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
    if (child == nullptr || !GTK_IS_MENU(child) || !gtk_widget_get_mapped(child)) continue;
    GList* items = gtk_container_get_children(GTK_CONTAINER(child));
    for (GList* i = items; i != nullptr; i = i->next) {
      if (!GTK_IS_MENU_ITEM(i->data) || GTK_IS_SEPARATOR_MENU_ITEM(i->data)) continue;
      const gchar* label = gtk_menu_item_get_label(GTK_MENU_ITEM(i->data));
      std::string text = label != nullptr ? label : "";
      text.erase(std::remove(text.begin(), text.end(), '_'), text.end());
      labels.push_back(text);
    }
    g_list_free(items);
  }
  g_list_free(windows);
  return labels;
}

// A click at a point of the screen, as the user's mouse makes it (1 left, 3 right).
void click(Display* x, int root_x, int root_y, unsigned int button) {
  XTestFakeMotionEvent(x, -1, root_x, root_y, CurrentTime);
  XFlush(x);
  spin_for(100ms);
  XTestFakeButtonEvent(x, button, True, CurrentTime);
  XFlush(x);
  spin_for(50ms);
  XTestFakeButtonEvent(x, button, False, CurrentTime);
  XFlush(x);
}

void press_keys(Display* x, std::initializer_list<KeySym> keys) {
  std::vector<KeyCode> codes;
  for (KeySym key : keys) codes.push_back(XKeysymToKeycode(x, key));
  for (KeyCode code : codes) XTestFakeKeyEvent(x, code, True, CurrentTime);
  for (auto code = codes.rbegin(); code != codes.rend(); ++code) XTestFakeKeyEvent(x, *code, False, CurrentTime);
  XFlush(x);
}

// The window offers no navigation of its page. Where the page has no menu of its own the web
// engine's menu would hold Back, Forward, Stop and Reload: none opens; a text field keeps its
// editing items. A reload from the page, the engine or the keyboard leaves the page as it was.
TEST_F(WindowTest, TheWindowOffersNoReloadAndNoNavigationMenu) {
  Display* x = xtest_display();
  if (x == nullptr) GTEST_SKIP() << "no XTest";
  GtkWidget* window = GTK_WIDGET(page_->window());
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(window); }));
  int origin_x = 0;
  int origin_y = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(page_->view())), &origin_x, &origin_y);

  // An empty part of the page: no menu at all.
  click(x, origin_x + 200, origin_y + 300, 3);
  spin_for(800ms);
  EXPECT_EQ(open_menu_labels(), std::vector<std::string>{});
  press_keys(x, {XK_Escape});
  spin_for(200ms);

  // The text field: its editing items, nothing that navigates.
  script("document.getElementById('field').focus(); return 1");
  click(x, origin_x + 60, origin_y + 20, 3);
  std::vector<std::string> labels;
  ASSERT_TRUE(spin_until([&] { return !(labels = open_menu_labels()).empty(); }, 10s)) << "no menu on the text field";
  for (const char* kept : {"Cut", "Copy", "Paste", "Delete", "Select All"}) {
    EXPECT_NE(std::find(labels.begin(), labels.end(), kept), labels.end()) << kept << " is missing";
  }
  for (const char* gone : {"Back", "Forward", "Stop", "Reload"}) {
    EXPECT_EQ(std::find(labels.begin(), labels.end(), gone), labels.end()) << gone << " is offered";
  }
  press_keys(x, {XK_Escape});
  ASSERT_TRUE(spin_until([&] { return open_menu_labels().empty(); }, 10s));

  // Every way of asking for a reload leaves the page, and what it holds, in place.
  const std::string start = page_uri();
  struct Ask {
    std::string name;
    std::function<void()> ask;
  } asks[] = {
      {"the page's location.reload()", [&] { script("setTimeout(() => location.reload(), 0); return 1"); }},
      {"the engine's reload", [&] { webkit_web_view_reload(page_->view()); }},
      {"the engine's reload past its cache", [&] { webkit_web_view_reload_bypass_cache(page_->view()); }},
      {"F5", [&] { press_keys(x, {XK_F5}); }},
      {"Ctrl+R", [&] { press_keys(x, {XK_Control_L, XK_r}); }},
      {"Ctrl+Shift+R", [&] { press_keys(x, {XK_Control_L, XK_Shift_L, XK_r}); }},
      {"Ctrl+F5", [&] { press_keys(x, {XK_Control_L, XK_F5}); }},
  };
  XSetInputFocus(x, GDK_WINDOW_XID(gtk_widget_get_window(window)), RevertToParent, CurrentTime);
  XFlush(x);
  spin_for(200ms);
  for (const auto& ask : asks) {
    SCOPED_TRACE(ask.name);
    ASSERT_EQ(script("window.__kept = 'still here'; return window.__kept"), "\"still here\"");
    ask.ask();
    spin_for(700ms);
    EXPECT_EQ(script("return window.__kept ?? null"), "\"still here\"");
    EXPECT_EQ(page_uri(), start);
  }
  EXPECT_TRUE(refused_.empty());
}

// How many pixels of the window's area on screen are near white.
int light_pixels(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (gdk == nullptr) return 0;
  int x = 0;
  int y = 0;
  gdk_window_get_origin(gdk, &x, &y);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, gdk_window_get_width(gdk),
                                               gdk_window_get_height(gdk));
  if (shot == nullptr) return 0;
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  int light = 0;
  for (int row = 0; row < gdk_pixbuf_get_height(shot); row += 8) {
    for (int column = 0; column < gdk_pixbuf_get_width(shot); column += 8) {
      const guchar* p = pixels + row * stride + column * channels;
      if (p[0] >= 200 && p[1] >= 200 && p[2] >= 200) ++light;
    }
  }
  g_object_unref(shot);
  return light;
}

// A dark stored theme shows from the window's first frame: neither the window, nor the view
// before the page draws, nor the page's root element before its scripts run is light. A theme
// changed later is what the next load of the page starts with.
TEST_F(WindowTest, TheStoredThemeShowsFromTheFirstFrame) {
  PageViewOptions options;
  options.files = shell::embedded_page_files();
  options.theme = "dark";
  options.on_call = [](const std::string&, const std::string&, const std::optional<std::string>&, BridgeReply reply) {
    reply(true, "null");
  };
  PageView dark(std::move(options));
  gtk_window_move(dark.window(), 600, 0);
  GtkWidget* window = GTK_WIDGET(dark.window());
  dark.show();
  int frames = 0;
  int light = 0;
  ASSERT_TRUE(spin_until([&] {
    if (!gtk_widget_get_mapped(window)) return false;
    ++frames;
    light += light_pixels(window);
    return frames >= 40;
  }));
  EXPECT_EQ(light, 0) << "light pixels over " << frames << " frames before the page loaded";

  dark.load();
  ASSERT_TRUE(spin_until([&] {
    light += light_pixels(window);
    return !webkit_web_view_is_loading(dark.view());
  }));
  EXPECT_EQ(light, 0) << "light pixels while the page loaded";
  GdkRGBA background{};
  webkit_web_view_get_background_color(dark.view(), &background);
  EXPECT_LT(background.red + background.green + background.blue, 0.3);

  auto at_start = [&] {
    struct Outcome {
      bool done = false;
      std::string text;
    } outcome;
    webkit_web_view_call_async_javascript_function(
        dark.view(), "return [window.__themeAtStart, document.documentElement.classList.contains('theme-dark')];", -1,
        nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          auto* out = static_cast<Outcome*>(data);
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
          gchar* text = value != nullptr ? jsc_value_to_json(value, 0) : nullptr;
          out->text = text != nullptr ? text : "error";
          g_free(text);
          if (value != nullptr) g_object_unref(value);
          out->done = true;
        },
        &outcome);
    spin_until([&] { return outcome.done; });
    return outcome.text;
  };
  EXPECT_EQ(at_start(), R"(["dark",true])");

  dark.set_theme("light");
  dark.load();
  ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(dark.view()) && at_start() != "error"; }));
  EXPECT_EQ(at_start(), R"(["light",false])");
  webkit_web_view_get_background_color(dark.view(), &background);
  EXPECT_GT(background.red + background.green + background.blue, 2.7);
}

// Before a quit the page saves what it holds: `finish_edits` waits for its answer, but no
// longer than the limit, and calls back exactly once.
TEST_F(WindowTest, FinishingEditsWaitsForThePageWithinTheLimit) {
  struct Case {
    std::string page;
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds below;
  } cases[] = {
      {"window.__skiffdropHost.finishEdits = () => new Promise((r) => setTimeout(r, 400));", 400ms, 1500ms},
      // Past the limit (the page's answer, which still comes, changes nothing then).
      {"window.__skiffdropHost.finishEdits = () => new Promise((r) => setTimeout(r, 3000));", 1500ms, 2900ms},
      {"window.__skiffdropHost.finishEdits = () => Promise.reject(new Error('no'));", 0ms, 1000ms},
      {"delete window.__skiffdropHost.finishEdits;", 0ms, 1000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    script(c.page + " return 1");
    int called = 0;
    const auto asked = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration took{};
    page_->finish_edits(1500ms, [&] {
      ++called;
      took = std::chrono::steady_clock::now() - asked;
    });
    EXPECT_EQ(called, 0) << "called back within the call";
    ASSERT_TRUE(spin_until([&] { return called > 0; }, 10s));
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
    spin_for(2000ms);
    EXPECT_EQ(called, 1);
  }
}

// GTK's warnings while a test runs, counted.
class GtkWarnings {
 public:
  GtkWarnings() {
    handler_ = g_log_set_handler("Gtk", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
                                 &GtkWarnings::count, this);
  }
  ~GtkWarnings() { g_log_remove_handler("Gtk", handler_); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  static void count(const gchar*, GLogLevelFlags, const gchar* message, gpointer self) {
    static_cast<GtkWarnings*>(self)->lines_.emplace_back(message);
  }
  guint handler_ = 0;
  std::vector<std::string> lines_;
};

GtkWidget* open_file_dialog() {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data))) found = GTK_WIDGET(w->data);
  }
  g_list_free(windows);
  return found;
}

// Every file dialog has a title and opens in the home folder; closing it with a real click
// on its Cancel button makes GTK complain of nothing, and the page gets null.
TEST_F(WindowTest, FileDialogsAreTitledStartAtHomeAndCloseCleanly) {
  Display* x = xtest_display();
  if (x == nullptr) GTEST_SKIP() << "no XTest";
  // Titles in a header bar, so that the screenshots show them without a window manager.
  g_object_set(gtk_settings_get_default(), "gtk-dialogs-use-header", TRUE, nullptr);
  const std::filesystem::path shots = std::filesystem::path(SKIFF_BINARY_DIR) / "test-output";
  std::filesystem::create_directories(shots);
  struct Case {
    std::string call;
    std::string title;
    int response;
    std::string answer;
  } cases[] = {
      {"window.pending = window.call('host:dialog.save', {defaultName: 'skiff-window-test.txt'}); return 1",
       "Save as text document", GTK_RESPONSE_ACCEPT,
       json(std::string(g_get_home_dir()) + "/skiff-window-test.txt").dump()},
      {"window.pending = window.call('host:dialog.open', {multiple: true}); return 1", "Choose files",
       GTK_RESPONSE_CANCEL, "null"},
      {"window.pending = window.call('host:dialog.open', {directory: true, title: 'Pick'}); return 1", "Pick",
       GTK_RESPONSE_CANCEL, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    GtkWarnings warnings;
    script(c.call);
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(spin_until([&] { return (dialog = open_file_dialog()) != nullptr; }, 20s)) << "no dialog";
    spin_for(500ms);
    EXPECT_EQ(std::string(gtk_window_get_title(GTK_WINDOW(dialog))), c.title);
    gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
    EXPECT_EQ(std::string(folder != nullptr ? folder : ""), std::string(g_get_home_dir()));
    g_free(folder);
    // Without a window manager it stands where its parent's centre puts it, partly off screen.
    gtk_window_move(GTK_WINDOW(dialog), 0, 0);
    spin_for(300ms);
    GdkWindow* root = gdk_get_default_root_window();
    if (GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root))) {
      const std::string name = "dialog-" + std::to_string(&c - cases) + ".png";
      gdk_pixbuf_save(shot, (shots / name).c_str(), "png", nullptr, nullptr);
      g_object_unref(shot);
    }

    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), c.response);
    ASSERT_NE(button, nullptr);
    GtkAllocation at;
    gtk_widget_get_allocation(button, &at);
    int root_x = 0;
    int root_y = 0;
    gdk_window_get_origin(gtk_widget_get_window(button), &root_x, &root_y);
    if (c.response == GTK_RESPONSE_ACCEPT) {
      // The keyboard's way: Return in the name field accepts on the press; the release comes after.
      XSetInputFocus(x, GDK_WINDOW_XID(gtk_widget_get_window(dialog)), RevertToParent, CurrentTime);
      XFlush(x);
      spin_for(200ms);
      const KeyCode enter = XKeysymToKeycode(x, XK_Return);
      XTestFakeKeyEvent(x, enter, True, CurrentTime);
      XFlush(x);
      spin_for(50ms);
      XTestFakeKeyEvent(x, enter, False, CurrentTime);
      XFlush(x);
    } else {
      click(x, root_x + at.x + at.width / 2, root_y + at.y + at.height / 2, 1);
    }
    ASSERT_TRUE(spin_until([&] { return open_file_dialog() == nullptr; }, 10s)) << "the dialog did not close";
    EXPECT_EQ(json::parse(script("return await window.pending")), json::parse(R"({"ok":true,"value":)" + c.answer + "}"));
    spin_for(300ms);
    EXPECT_EQ(warnings.lines(), std::vector<std::string>{});
  }
  g_object_set(gtk_settings_get_default(), "gtk-dialogs-use-header", FALSE, nullptr);
}

}  // namespace
}  // namespace skiff::app
