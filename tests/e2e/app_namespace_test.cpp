#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "netns_lab.h"
#include "support/temp_dir.h"

// The window program in a private network namespace with its own X server, and a listener in a
// second namespace on the same link: the start lines, a real rendered window, close to tray, a
// second launch that only wakes the first, and SIGTERM with one offline notice. And a text typed
// into the real window, through the X server's keyboard, that reaches a test peer on the other
// host.

namespace skiff::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kGoodbyeRounds = 8;

// The page's layout in CSS pixels at scale 1: the compact window is the sidebar alone; the
// first device row and the composer's text field in the conversation pane.
constexpr int kCompactWidth = 380;
constexpr int kRowX = 150;
constexpr int kFirstRowY = 207;
constexpr int kComposerFromBottom = 32;

bool starts_with(const std::string& line, const std::string& prefix) {
  return line.rfind(prefix, 0) == 0;
}

// Runs `work` on a thread that has entered the namespace `netns`; sockets and X connections
// made there stay in it.
template <class Work>
void in_namespace(const std::string& netns, Work work) {
  std::thread([&] {
    int fd = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "cannot enter " << netns;
      if (fd >= 0) close(fd);
      return;
    }
    close(fd);
    work();
  }).join();
}

// A UDP socket on the discovery port in the listener's namespace, that tells the datagrams'
// destination addresses.
class OfflineListener {
 public:
  explicit OfflineListener(const std::string& netns) {
    in_namespace(netns, [&] {
      fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      int on = 1;
      setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(7890);
      address.sin_addr.s_addr = htonl(INADDR_ANY);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd_);
        fd_ = -1;
      }
    });
  }
  ~OfflineListener() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // "device_offline" datagrams that have arrived, by destination address.
  std::map<std::string, int> offline_by_destination() {
    std::map<std::string, int> counts;
    for (;;) {
      char buffer[4096];
      char control[256];
      iovec io{buffer, sizeof buffer};
      msghdr message{};
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      ssize_t n = recvmsg(fd_, &message, 0);
      if (n < 0) break;
      std::string destination = "?";
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info{};
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          char text[INET_ADDRSTRLEN];
          inet_ntop(AF_INET, &info.ipi_addr, text, sizeof text);
          destination = text;
        }
      }
      auto json = nlohmann::json::parse(std::string(buffer, static_cast<std::size_t>(n)), nullptr, false);
      if (json.is_object() && json.value("type", "") == "device_offline") ++counts[destination];
    }
    return counts;
  }

 private:
  int fd_ = -1;
};

// The X server's view of the program's window, from inside its namespace.
class XView {
 public:
  XView(const std::string& netns, const std::string& display) {
    in_namespace(netns, [&] { display_ = XOpenDisplay(display.c_str()); });
  }
  ~XView() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  // The top-level window titled "Skiffdrop"; 0 while there is none.
  Window main_window() {
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children, &count)) return 0;
    for (unsigned int i = 0; i < count && found == 0; ++i) {
      char* name = nullptr;
      if (XFetchName(display_, children[i], &name) && name != nullptr) {
        if (std::string(name) == "Skiffdrop") found = children[i];
        XFree(name);
      }
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  // Where the window stands on the screen and how large it is.
  struct Geometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
  };
  Geometry geometry(Window window) {
    XWindowAttributes attributes{};
    Geometry out;
    if (window == 0 || !XGetWindowAttributes(display_, window, &attributes)) return out;
    Window child = 0;
    XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &out.x, &out.y, &child);
    out.width = attributes.width;
    out.height = attributes.height;
    return out;
  }

  bool has_xtest() {
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    return XTestQueryExtension(display_, &event_base, &error_base, &major, &minor);
  }

  // A left click at a point of the screen, as the user's mouse makes it.
  void click(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XFlush(display_);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XFlush(display_);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XFlush(display_);
  }

  // Without a window manager nobody gives the window the keyboard: ask for it.
  void focus(Window window) {
    XSetInputFocus(display_, window, RevertToParent, CurrentTime);
    XFlush(display_);
  }

  // Key presses through the keyboard, for text of lower-case letters, digits and blanks.
  void type(const std::string& text) {
    for (char c : text) {
      const std::string name = c == ' ' ? "space" : std::string(1, c);
      press(XStringToKeysym(name.c_str()));
    }
  }

  void press(KeySym symbol) {
    const KeyCode code = XKeysymToKeycode(display_, symbol);
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    XFlush(display_);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  bool viewable(Window window) {
    XWindowAttributes attributes{};
    return window != 0 && XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == IsViewable;
  }

  // What a window manager sends when the user clicks the close button.
  void request_close(Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }

 private:
  Display* display_ = nullptr;
};

// Distinct colours of a binary PPM (P6) inside the rectangle, or -1 when unreadable.
int distinct_colours(const std::filesystem::path& ppm, int left, int top, int width, int height) {
  std::ifstream in(ppm, std::ios::binary);
  std::string magic;
  int w = 0;
  int h = 0;
  int max = 0;
  in >> magic >> w >> h >> max;
  in.get();
  if (magic != "P6" || max <= 0 || max > 65535 || w <= 0 || h <= 0) return -1;
  const std::size_t sample = max > 255 ? 2 : 1;
  std::vector<unsigned char> pixels(static_cast<std::size_t>(w) * h * 3 * sample);
  in.read(reinterpret_cast<char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
  if (!in) return -1;
  std::set<std::uint32_t> colours;
  for (int y = top; y < std::min(h, top + height); ++y) {
    for (int x = left; x < std::min(w, left + width); ++x) {
      const unsigned char* p = &pixels[(static_cast<std::size_t>(y) * w + x) * 3 * sample];
      colours.insert((p[0] << 16) | (p[sample] << 8) | p[2 * sample]);
    }
  }
  return static_cast<int>(colours.size());
}

std::string transcript(const PeerProcess& process) {
  std::string out;
  for (const auto& line : process.lines()) out += "  " + line + "\n";
  return out;
}

std::vector<std::string> tree(const std::filesystem::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    out.push_back(it->path().lexically_relative(root).string());
  }
  return out;
}

// Xvfb tells its display number on standard output.
std::vector<std::string> xvfb_args() {
  return {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"};
}

std::string wait_display(PeerProcess& xvfb) {
  if (!xvfb.started()) return "";
  auto number = xvfb.wait_line([](const std::string& l) { return !l.empty(); }, std::chrono::seconds(30));
  return number ? ":" + *number : "";
}

// A fresh session for the program: its own home and runtime folder, the X server, no bus.
void use_session(const std::filesystem::path& runtime_dir, const std::filesystem::path& home,
                 const std::string& display) {
  std::filesystem::create_directories(runtime_dir);
  std::filesystem::permissions(runtime_dir, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  ::setenv("DISPLAY", display.c_str(), 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("WAYLAND_DISPLAY");
}

// The four start lines, in this order.
void expect_start_lines(PeerProcess& app) {
  const std::vector<std::string> start_lines{"Download path: ", "Discovery service started on port 7890",
                                             "HTTP transfer server started on port 7891",
                                             "Skiffdrop initialized successfully"};
  std::size_t from = 0;
  for (const auto& expected : start_lines) {
    auto line = app.wait_line([&](const std::string& l) { return starts_with(l, expected); },
                              std::chrono::seconds(90), from);
    ASSERT_TRUE(line) << "missing \"" << expected << "\"\n" << transcript(app);
    auto lines = app.lines();
    from = static_cast<std::size_t>(std::find(lines.begin() + from, lines.end(), *line) - lines.begin()) + 1;
  }
}

TEST(AppInNamespaces, StartsRendersHidesWakesAndSaysGoodbyeOnce) {
  if (auto reason = netns_unavailable()) GTEST_SKIP() << *reason;
  if (std::system("command -v Xvfb xwd xwdtopnm pnmtopng >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs Xvfb and netpbm";
  NetLab lab("skapp-" + std::to_string(getpid()), 2);
  ASSERT_TRUE(lab.ok()) << lab.error();
  OfflineListener listener(lab.host(1));
  ASSERT_TRUE(listener.ok());

  PeerProcess xvfb(lab.host(0), "/usr/bin/Xvfb", xvfb_args());
  const std::string display = wait_display(xvfb);
  ASSERT_FALSE(display.empty()) << "Xvfb did not start";

  test::TempDir temp("skiff-app-e2e");
  const auto runtime_dir = temp / "runtime";
  const auto home = temp / "home";
  use_session(runtime_dir, home, display);

  PeerProcess app(lab.host(0), SKIFF_APP, {});
  ASSERT_TRUE(app.started());
  ASSERT_NO_FATAL_FAILURE(expect_start_lines(app));
  EXPECT_EQ(app.wait_line([](const std::string& l) { return starts_with(l, "Download path: "); }, 1s).value_or(""),
            "Download path: " + (home / "Downloads").string());

  XView x(lab.host(0), display);
  ASSERT_TRUE(x.ok()) << "cannot reach the X server " << display;
  Window window = 0;
  ASSERT_TRUE(poll_until([&] { return x.viewable(window = x.main_window()); }, 30s)) << "no window";

  // The real window, rendered: more than a handful of colours where it stands.
  const auto shot_xwd = temp / "window.xwd";
  const auto shot_ppm = temp / "window.ppm";
  const std::filesystem::path kept = std::filesystem::path(SKIFF_E2E_OUTPUT) / "app-window.png";
  const std::string capture = "ip netns exec " + lab.host(0) + " xwd -root -silent -display " + display + " > " +
                              shot_xwd.string() + " && xwdtopnm " + shot_xwd.string() + " > " + shot_ppm.string() +
                              " 2>/dev/null";
  int colours = -1;
  const bool rendered = poll_until(
      [&] {
        if (std::system(capture.c_str()) != 0) return false;
        colours = distinct_colours(shot_ppm, 0, 0, 380, 680);
        return colours >= 16;
      },
      60s);
  std::filesystem::create_directories(kept.parent_path());
  std::system(("pnmtopng " + shot_ppm.string() + " > " + kept.string() + " 2>/dev/null").c_str());
  ASSERT_TRUE(rendered) << "the window looks blank (" << colours << " colours); see " << kept;

  // Closed like a window manager would: hidden, still running.
  x.request_close(window);
  EXPECT_TRUE(poll_until([&] { return !x.viewable(window); }, 10s)) << "the window did not hide";
  EXPECT_FALSE(app.wait_exit(1s)) << "the program ended on close";

  // A second launch with its own empty home: exits 0 at once, creates nothing, shows the window.
  const auto second_home = temp / "second-home";
  std::filesystem::create_directories(second_home);
  ::setenv("HOME", second_home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (second_home / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (second_home / ".local/share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (second_home / ".cache").c_str(), 1);
  const auto runtime_before = tree(runtime_dir);
  {
    PeerProcess second(lab.host(0), SKIFF_APP, {});
    ASSERT_TRUE(second.started());
    auto status = second.wait_exit(20s);
    ASSERT_TRUE(status) << "the second launch kept running";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_TRUE(second.lines().empty()) << transcript(second);
  }
  EXPECT_TRUE(tree(second_home).empty());
  EXPECT_EQ(tree(runtime_dir), runtime_before);
  EXPECT_TRUE(poll_until([&] { return x.viewable(x.main_window()); }, 10s)) << "the window was not shown again";

  // SIGTERM: exit 0, and the other host hears one offline notice (every round, on each target).
  listener.offline_by_destination();
  app.signal(SIGTERM);
  auto status = app.wait_exit(30s);
  ASSERT_TRUE(status) << "the program did not end on SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << transcript(app);
  // Every round was sent before the exit; the last of them may still be on its way here.
  std::map<std::string, int> offline;
  poll_until([&] {
    for (const auto& [destination, count] : listener.offline_by_destination()) offline[destination] += count;
    return !offline.empty() && std::all_of(offline.begin(), offline.end(),
                                           [](const auto& entry) { return entry.second >= kGoodbyeRounds; });
  }, 10s, 50ms);
  ASSERT_FALSE(offline.empty()) << "no device_offline reached the other host";
  for (const auto& [destination, count] : offline) EXPECT_EQ(count, kGoodbyeRounds) << "to " << destination;
}

// The peer's view of the devices it has heard, as its "list" command prints it.
bool peer_lists(PeerProcess& peer, const std::string& ip) {
  const std::size_t from = peer.line_count();
  peer.send("list");
  auto line = peer.wait_line([](const std::string& l) { return starts_with(l, "devices "); }, 5s, from);
  return line && line->find("\"ip\":\"" + ip + "\"") != std::string::npos;
}

// A received text as the peer prints its event: "event chat-message-updated {message}".
bool received_text(const std::string& line, const std::string& text) {
  const std::string prefix = "event chat-message-updated ";
  if (!starts_with(line, prefix)) return false;
  auto message = nlohmann::json::parse(line.substr(prefix.size()), nullptr, false);
  return message.is_object() && message.value("direction", "") == "receive" &&
         message.value("file_type", "") == "text" && message.value("file_name", "") == text;
}

TEST(AppInNamespaces, ATextTypedInTheWindowReachesAPeerOnTheOtherHost) {
  if (auto reason = netns_unavailable()) GTEST_SKIP() << *reason;
  if (std::system("command -v Xvfb >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs Xvfb";
  NetLab lab("skapp-" + std::to_string(getpid()), 2);
  ASSERT_TRUE(lab.ok()) << lab.error();
  PeerProcess xvfb(lab.host(0), "/usr/bin/Xvfb", xvfb_args());
  const std::string display = wait_display(xvfb);
  ASSERT_FALSE(display.empty()) << "Xvfb did not start";
  test::TempDir temp("skiff-app-e2e");
  use_session(temp / "runtime", temp / "home", display);

  // A test peer on the other host, found by discovery like any device on the LAN.
  PeerProcess peer(lab.host(1), SKIFF_PEER,
                   {"--data-dir", (temp / "peer").string(), "--download-dir", (temp / "peer-in").string(), "--name",
                    "Harbor Peer", "--port", "7891"});
  ASSERT_TRUE(peer.started());
  ASSERT_TRUE(peer.wait_line([](const std::string& l) { return starts_with(l, "HTTP transfer server started"); }, 30s))
      << transcript(peer);

  PeerProcess app(lab.host(0), SKIFF_APP, {});
  ASSERT_TRUE(app.started());
  ASSERT_NO_FATAL_FAILURE(expect_start_lines(app));
  XView x(lab.host(0), display);
  ASSERT_TRUE(x.ok()) << "cannot reach the X server " << display;
  if (!x.has_xtest()) GTEST_SKIP() << "the X server has no XTest";
  Window window = 0;
  ASSERT_TRUE(poll_until([&] { return x.viewable(window = x.main_window()); }, 30s)) << "no window";
  // Discovery answers both ways: once the peer lists the program, the program lists the peer.
  ASSERT_TRUE(poll_until([&] { return peer_lists(peer, lab.address(0)); }, 60s)) << transcript(peer);

  // The peer is the only row: a click on it opens its conversation, which widens the window.
  // The page polls its list, so the row may need a moment to appear: click until it opened.
  const bool opened = poll_until(
      [&] {
        auto g = x.geometry(window);
        if (g.width > kCompactWidth + 40) return true;
        x.click(g.x + kRowX, g.y + kFirstRowY);
        std::this_thread::sleep_for(1500ms);
        return x.geometry(window).width > kCompactWidth + 40;
      },
      60s);
  ASSERT_TRUE(opened) << "the conversation did not open\n" << transcript(app);
  // The window settles at its wide size before the composer is where it will stay.
  int same_looks = 0;
  auto last = x.geometry(window);
  ASSERT_TRUE(poll_until([&] {
    const auto now = x.geometry(window);
    same_looks = now.x == last.x && now.y == last.y && now.width == last.width && now.height == last.height
                     ? same_looks + 1
                     : 0;
    last = now;
    return same_looks >= 5;
  }, 30s)) << "the window did not settle";

  // A click in the composer, the text typed and sent; typed again should the composer not have
  // had the keyboard yet.
  const std::string text = "ahoy from the real window 42";
  std::optional<std::string> line;
  poll_until([&] {
    auto g = x.geometry(window);
    x.focus(window);
    x.click(g.x + kCompactWidth + (g.width - kCompactWidth) / 2, g.y + g.height - kComposerFromBottom);
    std::this_thread::sleep_for(300ms);
    x.type(text);
    x.press(XK_Return);
    line = peer.wait_line([&](const std::string& l) { return received_text(l, text); }, 15s);
    return line.has_value();
  }, 60s);
  EXPECT_TRUE(line) << "the peer did not receive the text\n" << transcript(peer) << "program:\n" << transcript(app);

  app.signal(SIGTERM);
  EXPECT_TRUE(app.wait_exit(30s));
  peer.signal(SIGTERM);
  EXPECT_TRUE(peer.wait_exit(20s));
}

}  // namespace
}  // namespace skiff::e2e
