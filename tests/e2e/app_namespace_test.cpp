#include <gtest/gtest.h>

// Before Xlib, which names a macro Status.
#include "db/database.h"
#include "db/settings_rows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "netns_lab.h"
#include "tray_host.h"
#include "support/session_bus.h"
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
  Window main_window() { return top_level("Skiffdrop"); }

  // The mapped top-level window of that title; 0 while there is none.
  Window top_level(const std::string& title) {
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children, &count)) return 0;
    for (unsigned int i = 0; i < count && found == 0; ++i) {
      char* name = nullptr;
      if (XFetchName(display_, children[i], &name) && name != nullptr) {
        if (std::string(name) == title && viewable(children[i])) found = children[i];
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

  // A click at a point of the screen, as the user's mouse makes it (1 left, 3 right).
  void click(int x, int y, unsigned int button = 1) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XFlush(display_);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    XTestFakeButtonEvent(display_, button, True, CurrentTime);
    XFlush(display_);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    XTestFakeButtonEvent(display_, button, False, CurrentTime);
    XFlush(display_);
  }

  // An XEmbed system tray owns the tray selection of the screen.
  bool tray_manager() {
    return XGetSelectionOwner(display_, XInternAtom(display_, "_NET_SYSTEM_TRAY_S0", False)) != None;
  }

  // The mapped windows anywhere in the tree that carry `property`.
  std::vector<Window> windows_with(const char* property) {
    std::vector<Window> found;
    const Atom atom = XInternAtom(display_, property, False);
    std::vector<Window> pending{DefaultRootWindow(display_)};
    while (!pending.empty()) {
      const Window window = pending.back();
      pending.pop_back();
      int count = 0;
      Atom* atoms = XListProperties(display_, window, &count);
      for (int i = 0; i < count; ++i) {
        if (atoms[i] == atom && viewable(window)) found.push_back(window);
      }
      if (atoms != nullptr) XFree(atoms);
      Window root_return = 0;
      Window parent = 0;
      Window* children = nullptr;
      unsigned int n = 0;
      if (XQueryTree(display_, window, &root_return, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n; ++i) pending.push_back(children[i]);
        if (children != nullptr) XFree(children);
      }
    }
    return found;
  }

  // The sizes of the window's _NET_WM_ICON images, as task bars read them.
  std::vector<int> icon_sizes(Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::vector<int> sizes;
    if (XGetWindowProperty(display_, window, XInternAtom(display_, "_NET_WM_ICON", False), 0, 1L << 24, False,
                           XA_CARDINAL, &type, &format, &count, &after, &data) != Success ||
        data == nullptr) {
      return sizes;
    }
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long i = 0; i + 2 <= count;) {
      const unsigned long width = values[i];
      const unsigned long height = values[i + 1];
      if (width != height || width == 0) break;
      sizes.push_back(static_cast<int>(width));
      i += 2 + width * height;
    }
    XFree(data);
    std::sort(sizes.begin(), sizes.end());
    return sizes;
  }

  // Menus that are open: mapped windows of type popup menu.
  std::vector<Window> open_menus() {
    std::vector<Window> menus;
    const Atom type_atom = XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False);
    const Atom menu_atom = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
    for (Window window : windows_with("_NET_WM_WINDOW_TYPE")) {
      Atom type = 0;
      int format = 0;
      unsigned long count = 0;
      unsigned long after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display_, window, type_atom, 0, 8, False, XA_ATOM, &type, &format, &count, &after,
                             &data) == Success &&
          data != nullptr) {
        if (count > 0 && reinterpret_cast<const Atom*>(data)[0] == menu_atom) menus.push_back(window);
        XFree(data);
      }
    }
    return menus;
  }

  // Sees what clients ask a window manager for (there is none), iconify requests among them.
  void watch_requests() {
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    XFlush(display_);
  }
  bool iconify_requested(Window window) {
    const Atom change_state = XInternAtom(display_, "WM_CHANGE_STATE", False);
    bool seen = false;
    while (XPending(display_) > 0) {
      XEvent event{};
      XNextEvent(display_, &event);
      if (event.type == ClientMessage && event.xclient.message_type == change_state &&
          event.xclient.window == window && event.xclient.data.l[0] == IconicState) {
        seen = true;
      }
    }
    return seen;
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

// A fresh session for the program: its own home and runtime folder, the X server, and a session
// bus of the test's own with nothing on it (held by the answer): given none, GLib would start one
// on demand, which writes into the home folder and outlives the test.
[[nodiscard]] std::unique_ptr<test::SessionBus> use_session(const std::filesystem::path& runtime_dir,
                                                            const std::filesystem::path& home,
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
  ::unsetenv("WAYLAND_DISPLAY");
  auto bus = std::make_unique<test::SessionBus>(runtime_dir.parent_path() / "private-bus");
  EXPECT_EQ(bus->error(), "");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
  return bus;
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

// The program with its standard error joined to its standard output, so both can be read.
std::vector<std::string> app_with_stderr() {
  return {"-c", "exec \"$0\" 2>&1", SKIFF_APP};
}

bool has_line(const PeerProcess& process, const std::string& prefix) {
  for (const auto& line : process.lines()) {
    if (starts_with(line, prefix)) return true;
  }
  return false;
}

constexpr const char* kNoTrayLine = "No tray host on this desktop: the tray icon is not shown";

// The whole screen as a PNG beside the test output, and as a PPM for the colour count.
std::filesystem::path screenshot(const std::string& netns, const std::string& display, const std::filesystem::path& temp,
                                 const std::string& name) {
  const auto xwd = temp / (name + ".xwd");
  const auto ppm = temp / (name + ".ppm");
  const std::filesystem::path png = std::filesystem::path(SKIFF_E2E_OUTPUT) / (name + ".png");
  std::filesystem::create_directories(png.parent_path());
  const std::string capture = "ip netns exec " + netns + " xwd -root -silent -display " + display + " > " +
                              xwd.string() + " && xwdtopnm " + xwd.string() + " > " + ppm.string() +
                              " 2>/dev/null && pnmtopng " + ppm.string() + " > " + png.string() + " 2>/dev/null";
  if (std::system(capture.c_str()) != 0) return {};
  return ppm;
}

// Every process started under `root`, however deep.
std::vector<pid_t> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    children.emplace(parent, std::stoi(name));
  }
  std::vector<pid_t> found;
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    const pid_t pid = pending.back();
    pending.pop_back();
    auto [from, to] = children.equal_range(pid);
    for (auto it = from; it != to; ++it) {
      found.push_back(it->second);
      pending.push_back(it->second);
    }
  }
  return found;
}

// The inodes of every TCP and UDP socket of the process's network namespace.
std::set<std::string> inet_socket_inodes(pid_t pid) {
  std::set<std::string> inodes;
  for (const char* table : {"tcp", "tcp6", "udp", "udp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string field;
      for (int i = 0; i < 10 && fields >> field; ++i) {
      }
      if (!field.empty() && field != "0") inodes.insert(field);
    }
  }
  return inodes;
}

// What the program's child processes (the web engine's) hold of it: its network sockets and
// its files. Empty when none.
std::vector<std::string> inherited_descriptors(pid_t app, const std::vector<std::filesystem::path>& folders) {
  std::vector<std::string> held;
  const auto inodes = inet_socket_inodes(app);
  for (pid_t child : descendants(app)) {
    std::error_code ec;
    const std::filesystem::path fd_folder = "/proc/" + std::to_string(child) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fd_folder, ec)) {
      std::error_code link_ec;
      const std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
      if (link_ec) continue;
      bool ours = false;
      if (starts_with(target, "socket:[")) ours = inodes.count(target.substr(8, target.size() - 9)) > 0;
      for (const auto& folder : folders) ours = ours || starts_with(target, folder.string());
      if (ours) {
        held.push_back("process " + std::to_string(child) + " fd " + entry.path().filename().string() + " -> " + target);
      }
    }
  }
  return held;
}

// A clean exit: status 0, and the database closed (no log left beside it). The time it took
// is printed, not judged: the machine's load decides it as much as the program.
void expect_clean_exit(PeerProcess& app, int signal_number, const std::filesystem::path& data_dir) {
  const auto asked = Clock::now();
  if (signal_number != 0) app.signal(signal_number);
  auto status = app.wait_exit(30s);
  ASSERT_TRUE(status) << "the program did not end";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
  std::cout << "exit took " << took.count() << " ms\n";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << transcript(app);
  EXPECT_TRUE(std::filesystem::exists(data_dir / "skiffdrop.db"));
  EXPECT_FALSE(std::filesystem::exists(data_dir / "skiffdrop.db-wal")) << "the database was left open";
  EXPECT_FALSE(std::filesystem::exists(data_dir / "skiffdrop.db-shm")) << "the database was left open";
}

// An XEmbed system tray from Debian on the program's display.
std::unique_ptr<PeerProcess> start_xembed_tray(const std::string& netns, XView& x) {
  auto tray = std::make_unique<PeerProcess>(
      netns, "/usr/bin/trayer",
      std::vector<std::string>{"--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "32",
                               "--SetDockType", "false", "--SetPartialStrut", "false"});
  if (!tray->started() || !poll_until([&] { return x.tray_manager(); }, 20s)) return nullptr;
  return tray;
}

TEST(AppInNamespaces, StartsRendersHidesWakesAndSaysGoodbyeOnce) {
  if (auto reason = netns_unavailable()) GTEST_SKIP() << *reason;
  if (std::system("command -v Xvfb xwd xwdtopnm pnmtopng trayer >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs Xvfb, netpbm and trayer";
  }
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
  const auto data_dir = home / ".local/share/com.skiffdrop.harbor";
  const auto session_bus = use_session(runtime_dir, home, display);
  XView x(lab.host(0), display);
  ASSERT_TRUE(x.ok()) << "cannot reach the X server " << display;
  auto tray = start_xembed_tray(lab.host(0), x);
  ASSERT_TRUE(tray) << "trayer did not take the system tray";

  PeerProcess app(lab.host(0), "/bin/sh", app_with_stderr());
  ASSERT_TRUE(app.started());
  ASSERT_NO_FATAL_FAILURE(expect_start_lines(app));
  EXPECT_EQ(app.wait_line([](const std::string& l) { return starts_with(l, "Download path: "); }, 1s).value_or(""),
            "Download path: " + (home / "Downloads").string());

  Window window = 0;
  ASSERT_TRUE(poll_until([&] { return x.viewable(window = x.main_window()); }, 30s)) << "no window";
  // Task bars and window switchers find the icon at their size.
  EXPECT_EQ(x.icon_sizes(window), (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));

  // The real window, rendered: more than a handful of colours where it stands.
  int colours = -1;
  std::filesystem::path shot;
  const bool rendered = poll_until(
      [&] {
        shot = screenshot(lab.host(0), display, temp.path(), "app-window");
        colours = shot.empty() ? -1 : distinct_colours(shot, 0, 0, 380, 680);
        return colours >= 16;
      },
      60s);
  ASSERT_TRUE(rendered) << "the window looks blank (" << colours << " colours)";

  // The web engine's processes hold no socket or file of the program.
  ASSERT_TRUE(poll_until([&] { return descendants(app.pid()).size() >= 2; }, 30s)) << "no web engine processes";
  // (The web engine keeps its own storage under webview/; that is not ours to judge.)
  EXPECT_EQ(inherited_descriptors(app.pid(), {data_dir / "skiffdrop.db", runtime_dir}), std::vector<std::string>{});

  // The icon sits in the tray: the line about a missing tray is not printed.
  std::vector<Window> icons;
  ASSERT_TRUE(poll_until([&] { return !(icons = x.windows_with("_XEMBED_INFO")).empty(); }, 20s))
      << "no icon in the XEmbed tray";
  EXPECT_FALSE(has_line(app, kNoTrayLine)) << transcript(app);

  // Closed like a window manager would: hidden, still running.
  x.request_close(window);
  EXPECT_TRUE(poll_until([&] { return !x.viewable(window); }, 10s)) << "the window did not hide";
  EXPECT_FALSE(app.wait_exit(1s)) << "the program ended on close";

  // A left click on the tray icon brings it back; a right click opens the menu inside the screen.
  const auto icon = x.geometry(icons.front());
  if (x.has_xtest()) {
    x.click(icon.x + icon.width / 2, icon.y + icon.height / 2, 1);
    EXPECT_TRUE(poll_until([&] { return x.viewable(window); }, 10s)) << "a left click did not show the window";
    EXPECT_TRUE(x.open_menus().empty()) << "a left click opened the menu";
    x.click(icon.x + icon.width / 2, icon.y + icon.height / 2, 3);
    std::vector<Window> menus;
    ASSERT_TRUE(poll_until([&] { return !(menus = x.open_menus()).empty(); }, 10s)) << "a right click opened no menu";
    std::this_thread::sleep_for(300ms);
    screenshot(lab.host(0), display, temp.path(), "app-tray-menu");
    const auto menu = x.geometry(menus.front());
    EXPECT_GE(menu.x, 0);
    EXPECT_GE(menu.y, 0);
    EXPECT_LE(menu.x + menu.width, 1024) << "the menu runs off the screen";
    EXPECT_LE(menu.y + menu.height, 768) << "the menu runs off the screen";
    x.press(XK_Escape);
    x.request_close(window);
    ASSERT_TRUE(poll_until([&] { return !x.viewable(window); }, 10s));
  }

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

  // SIGTERM: exit 0 with the database closed, and the other host hears one offline notice
  // (every round, on each target).
  listener.offline_by_destination();
  ASSERT_NO_FATAL_FAILURE(expect_clean_exit(app, SIGTERM, data_dir));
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

// With no tray of either kind nothing could bring a hidden window back: closing it minimises it
// (it stays in the task bar), and the program says that the icon is not shown.
TEST(AppInNamespaces, WithoutAnyTrayClosingMinimisesTheWindow) {
  if (auto reason = netns_unavailable()) GTEST_SKIP() << *reason;
  if (std::system("command -v Xvfb >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs Xvfb";
  NetLab lab("skapp-" + std::to_string(getpid()), 1);
  ASSERT_TRUE(lab.ok()) << lab.error();
  PeerProcess xvfb(lab.host(0), "/usr/bin/Xvfb", xvfb_args());
  const std::string display = wait_display(xvfb);
  ASSERT_FALSE(display.empty()) << "Xvfb did not start";
  test::TempDir temp("skiff-app-e2e");
  const auto home = temp / "home";
  const auto session_bus = use_session(temp / "runtime", home, display);
  XView x(lab.host(0), display);
  ASSERT_TRUE(x.ok());
  x.watch_requests();

  PeerProcess app(lab.host(0), "/bin/sh", app_with_stderr());
  ASSERT_TRUE(app.started());
  ASSERT_NO_FATAL_FAILURE(expect_start_lines(app));
  Window window = 0;
  ASSERT_TRUE(poll_until([&] { return x.viewable(window = x.main_window()); }, 30s)) << "no window";
  EXPECT_TRUE(has_line(app, kNoTrayLine)) << transcript(app);

  x.request_close(window);
  EXPECT_TRUE(poll_until([&] { return x.iconify_requested(window); }, 10s)) << "closing did not minimise";
  EXPECT_TRUE(x.viewable(window)) << "the window was hidden with no way back";
  EXPECT_FALSE(app.wait_exit(500ms));
  ASSERT_NO_FATAL_FAILURE(expect_clean_exit(app, SIGHUP, home / ".local/share/com.skiffdrop.harbor"));
}

// A desktop whose tray is a StatusNotifierWatcher on the session bus: the program registers an
// item of its own; the host reads its tooltip and menu, a left click (Activate) brings the
// window back, and "Quit" from the menu ends the program cleanly with one offline notice.
TEST(AppInNamespaces, StatusNotifierItemAnswersTheHost) {
  if (auto reason = netns_unavailable()) GTEST_SKIP() << *reason;
  if (std::system("command -v Xvfb dbus-daemon >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs Xvfb and dbus-daemon";
  NetLab lab("skapp-" + std::to_string(getpid()), 2);
  ASSERT_TRUE(lab.ok()) << lab.error();
  OfflineListener listener(lab.host(1));
  ASSERT_TRUE(listener.ok());
  PeerProcess xvfb(lab.host(0), "/usr/bin/Xvfb", xvfb_args());
  const std::string display = wait_display(xvfb);
  ASSERT_FALSE(display.empty()) << "Xvfb did not start";
  test::TempDir temp("skiff-app-e2e");
  const auto home = temp / "home";
  const auto session_bus = use_session(temp / "runtime", home, display);
  TrayHost host(temp.path());
  ASSERT_TRUE(host.ok()) << "no private session bus with a watcher";
  XView x(lab.host(0), display);
  ASSERT_TRUE(x.ok());

  ::setenv("DBUS_SESSION_BUS_ADDRESS", host.address().c_str(), 1);
  PeerProcess app(lab.host(0), "/bin/sh", app_with_stderr());
  ASSERT_TRUE(app.started());
  ASSERT_NO_FATAL_FAILURE(expect_start_lines(app));
  Window window = 0;
  ASSERT_TRUE(poll_until([&] { return x.viewable(window = x.main_window()); }, 30s)) << "no window";
  ASSERT_TRUE(poll_until([&] { return !host.items().empty(); }, 20s)) << "no item registered\n" << transcript(app);
  const std::string item = host.items().front();
  EXPECT_EQ(host.tooltip(item).value_or("(none)"), "Skiffdrop - Local transfer is running");
  const auto entries = host.menu(item);
  std::vector<std::string> labels;
  for (const auto& entry : entries) labels.push_back(entry.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Show window", "-", "Quit"}));
  EXPECT_FALSE(has_line(app, kNoTrayLine)) << transcript(app);

  x.request_close(window);
  ASSERT_TRUE(poll_until([&] { return !x.viewable(window); }, 10s)) << "the window did not hide";
  ASSERT_TRUE(host.activate(item));
  EXPECT_TRUE(poll_until([&] { return x.viewable(window); }, 10s)) << "Activate did not show the window";

  ASSERT_EQ(entries.size(), 3u);
  listener.offline_by_destination();
  ASSERT_TRUE(host.click(item, entries[2].id));
  ASSERT_NO_FATAL_FAILURE(expect_clean_exit(app, 0, home / ".local/share/com.skiffdrop.harbor"));
  std::this_thread::sleep_for(300ms);
  auto offline = listener.offline_by_destination();
  ASSERT_FALSE(offline.empty()) << "no device_offline reached the other host";
  for (const auto& [destination, count] : offline) EXPECT_EQ(count, kGoodbyeRounds) << "to " << destination;
}

// A database file that is not a database: the reason is shown in a dialog, the program ends
// with status 1 once it is closed, and nothing on disk has changed.
TEST(AppInNamespaces, AFailedStartIsShownInADialogAndChangesNothing) {
  if (auto reason = netns_unavailable()) GTEST_SKIP() << *reason;
  if (std::system("command -v Xvfb xwd xwdtopnm pnmtopng >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs Xvfb and netpbm";
  NetLab lab("skapp-" + std::to_string(getpid()), 1);
  ASSERT_TRUE(lab.ok()) << lab.error();
  PeerProcess xvfb(lab.host(0), "/usr/bin/Xvfb", xvfb_args());
  const std::string display = wait_display(xvfb);
  ASSERT_FALSE(display.empty()) << "Xvfb did not start";
  test::TempDir temp("skiff-app-e2e");
  const auto home = temp / "home";
  const auto session_bus = use_session(temp / "runtime", home, display);
  const auto data_dir = home / ".local/share/com.skiffdrop.harbor";
  std::filesystem::create_directories(data_dir);
  const std::string junk(8192, 'x');
  std::ofstream(data_dir / "skiffdrop.db", std::ios::binary) << junk;
  const auto home_before = tree(home);
  XView x(lab.host(0), display);
  ASSERT_TRUE(x.ok());

  PeerProcess app(lab.host(0), "/bin/sh", app_with_stderr());
  ASSERT_TRUE(app.started());
  const std::string reason = "Failed to setup app: Failed to create database tables: file is not a database (code 26)";
  ASSERT_TRUE(app.wait_line([&](const std::string& l) { return l == reason; }, 60s)) << transcript(app);
  Window dialog = 0;
  ASSERT_TRUE(poll_until([&] { return (dialog = x.top_level("Skiffdrop")) != 0; }, 30s)) << "no dialog";
  std::this_thread::sleep_for(500ms);
  const auto shot = screenshot(lab.host(0), display, temp.path(), "app-start-failure");
  const auto g = x.geometry(dialog);
  EXPECT_GE(distinct_colours(shot, g.x, g.y, g.width, g.height), 8) << "the dialog looks blank";
  EXPECT_FALSE(app.wait_exit(500ms)) << "the program ended before the dialog was closed";

  x.request_close(dialog);
  auto status = app.wait_exit(30s);
  ASSERT_TRUE(status) << "closing the dialog did not end the program";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
  EXPECT_EQ(tree(home), home_before);
  std::ifstream kept(data_dir / "skiffdrop.db", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>()), junk);
}

// The program's page probe (SKIFFDROP_PAGE_PROBE): one line of script in, its value as one line
// of JSON out. The page is driven through it only where the test needs a place on the page; the
// keys and clicks that matter are the X server's.
class PageProbe {
 public:
  explicit PageProbe(std::filesystem::path path) : path_(std::move(path)) {}
  ~PageProbe() {
    if (fd_ >= 0) close(fd_);
  }
  PageProbe(const PageProbe&) = delete;
  PageProbe& operator=(const PageProbe&) = delete;

  // The script's value; none when the probe is not there (yet) or the script failed.
  std::optional<nlohmann::json> run(const std::string& body) {
    if (fd_ < 0 && !connect_socket()) return std::nullopt;
    const std::string line = body + "\n";
    if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return drop();
    std::string answer;
    for (char c = 0; c != '\n';) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 30000) <= 0 || ::read(fd_, &c, 1) != 1) return drop();
      if (c != '\n') answer += c;
    }
    auto reply = nlohmann::json::parse(answer, nullptr, false);
    if (!reply.is_object() || reply.value("ok", false) != true) return std::nullopt;
    return reply.value("value", nlohmann::json());
  }

  // Runs `body` until it answers true.
  bool until_true(const std::string& body, std::chrono::milliseconds limit) {
    return poll_until([&] { return run(body).value_or(false) == true; }, limit);
  }

 private:
  bool connect_socket() {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
    drop();
    return false;
  }
  std::nullopt_t drop() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return std::nullopt;
  }
  std::filesystem::path path_;
  int fd_ = -1;
};

// The program in one namespace with its X server, an XEmbed tray and the page probe.
struct TrayedWindow {
  explicit TrayedWindow(const std::string& name)
      : lab(name + std::to_string(getpid()), 1), temp("skiff-app-e2e"), home(temp / "home"),
        data_dir(home / ".local/share/com.skiffdrop.harbor") {}

  // Xvfb, the session and the tray; false with a failure recorded when one of them is missing.
  bool set_up() {
    if (!lab.ok()) return fail("no lab: " + lab.error());
    xvfb = std::make_unique<PeerProcess>(lab.host(0), "/usr/bin/Xvfb", xvfb_args());
    display = wait_display(*xvfb);
    if (display.empty()) return fail("Xvfb did not start");
    session_bus = use_session(temp / "runtime", home, display);
    x = std::make_unique<XView>(lab.host(0), display);
    if (!x->ok()) return fail("cannot reach the X server");
    tray = start_xembed_tray(lab.host(0), *x);
    if (!tray) return fail("trayer did not take the system tray");
    return true;
  }

  // Starts the program and waits for its window, its page and its tray icon.
  bool start() {
    probe.reset();
    const auto probe_path = temp / "probe.sock";
    std::filesystem::remove(probe_path);
    ::setenv("SKIFFDROP_PAGE_PROBE", probe_path.c_str(), 1);
    app = std::make_unique<PeerProcess>(lab.host(0), "/bin/sh", app_with_stderr());
    ::unsetenv("SKIFFDROP_PAGE_PROBE");
    if (!app->started()) return fail("the program did not start");
    probe = std::make_unique<PageProbe>(probe_path);
    if (!poll_until([&] { return x->viewable(window = x->main_window()); }, 60s)) return fail("no window");
    if (!probe->until_true("return document.querySelector('aside') !== null;", 60s)) return fail("no page");
    if (!poll_until([&] { return !(icons = x->windows_with("_XEMBED_INFO")).empty(); }, 20s)) return fail("no tray icon");
    return true;
  }

  // A right click on the tray icon: where the menu opened (nothing when none did); still open.
  std::optional<XView::Geometry> open_tray_menu() {
    const auto icon = x->geometry(icons.front());
    x->click(icon.x + icon.width / 2, icon.y + icon.height / 2, 3);
    std::vector<Window> menus;
    if (!poll_until([&] { return !(menus = x->open_menus()).empty(); }, 10s)) return std::nullopt;
    // Placed and drawn: the same place twice in a row.
    auto placed = x->geometry(menus.front());
    poll_until([&] {
      const auto now = x->geometry(menus.front());
      const bool same = now.x == placed.x && now.y == placed.y && now.width == placed.width;
      placed = now;
      return same;
    }, 2s, 100ms);
    return placed;
  }

  void close_tray_menu() {
    x->press(XK_Escape);
    poll_until([&] { return x->open_menus().empty(); }, 10s);
  }

  bool fail(const std::string& why) {
    ADD_FAILURE() << why << (app ? "\n" + transcript(*app) : "");
    return false;
  }

  NetLab lab;
  test::TempDir temp;
  std::filesystem::path home;
  std::filesystem::path data_dir;
  std::unique_ptr<PeerProcess> xvfb;
  std::string display;
  std::unique_ptr<test::SessionBus> session_bus;  // outlives the tray and the program
  std::unique_ptr<XView> x;
  std::unique_ptr<PeerProcess> tray;
  std::unique_ptr<PeerProcess> app;
  std::unique_ptr<PageProbe> probe;
  Window window = 0;
  std::vector<Window> icons;
};

// Presses the sidebar's button that reads one of `texts`, in the page.
std::string press_sidebar(const std::vector<std::string>& texts) {
  return "const texts = " + nlohmann::json(texts).dump() +
         "; const b = [...document.querySelectorAll('aside button')].find((e) => texts.includes(e.textContent.trim()));"
         " if (!b) return false; b.click(); return true;";
}

// The program under an XEmbed tray, driven through the X server's pointer and keyboard.
class AppWithXEmbedTray : public testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = netns_unavailable()) GTEST_SKIP() << *reason;
    if (std::system("command -v Xvfb trayer >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs Xvfb and trayer";
    w_ = std::make_unique<TrayedWindow>("skapp-");
    ASSERT_TRUE(w_->set_up());
    if (!w_->x->has_xtest()) GTEST_SKIP() << "the X server has no XTest";
  }
  std::unique_ptr<TrayedWindow> w_;
};

// After a change of language the tray's menu is a new one in the new texts, and each opening of
// it lies inside the screen: a menu that kept its earlier size for its first opening ran 36
// pixels off the right edge of the screen after Chinese gave way to English.
TEST_F(AppWithXEmbedTray, TheTrayMenuOpensInsideTheScreenAfterALanguageChange) {
  TrayedWindow& w = *w_;
  ASSERT_TRUE(w.start());

  auto inside_the_screen = [&](const std::string& when) {
    SCOPED_TRACE(when);
    const auto menu = w.open_tray_menu();
    ASSERT_TRUE(menu) << "no menu opened";
    screenshot(w.lab.host(0), w.display, w.temp.path(), "app-tray-menu-" + when);
    EXPECT_GE(menu->x, 0);
    EXPECT_GE(menu->y, 0);
    EXPECT_LE(menu->x + menu->width, 1024) << "the menu runs off the screen";
    EXPECT_LE(menu->y + menu->height, 768) << "the menu runs off the screen";
    w.close_tray_menu();
  };
  // The language as the user changes it, on the settings page; the tray follows once it is stored.
  auto switch_language = [&](const std::string& label, const std::string& stored) {
    ASSERT_TRUE(w.probe->until_true(press_sidebar({"Settings", "设置"}), 20s));
    ASSERT_TRUE(w.probe->until_true(
        "const b = [...document.querySelectorAll('button')].find((e) => e.textContent.startsWith(" +
            nlohmann::json(label).dump() + ")); if (!b) return false; b.click(); return true;",
        20s));
    ASSERT_TRUE(w.probe->until_true(
        "const r = JSON.parse(await window.webkit.messageHandlers.skiffdrop.postMessage({call: 'get_settings', args: {}}));"
        " return r.value.language === " + nlohmann::json(stored).dump() + ";",
        20s));
    std::this_thread::sleep_for(300ms);
  };

  inside_the_screen("english-at-start");
  switch_language("简体中文", "zh");
  inside_the_screen("chinese-first");
  inside_the_screen("chinese-again");
  switch_language("English", "en");
  inside_the_screen("english-first");
  inside_the_screen("english-again");
  ASSERT_NO_FATAL_FAILURE(expect_clean_exit(*w.app, SIGTERM, w.data_dir));
}

// A device name typed into the settings page and never left is saved all the same: closing the
// window (it hides) counts as leaving the field, and so does quitting, which waits for the save.
// The page hears only "blur" from the web engine when its window hides, where its field listened
// for "focusout", and the program used to end before any save could finish.
TEST_F(AppWithXEmbedTray, ATypedDeviceNameIsSavedWhenTheWindowHidesAndWhenTheProgramQuits) {
  TrayedWindow& w = *w_;

  auto stored_name = [&] {
    auto db = open_database(w.data_dir / "skiffdrop.db");
    if (!db) return "(" + db.error().text + ")";
    auto settings = load_settings(**db);
    return settings ? settings->device_name : "(" + settings.error().text + ")";
  };
  // Opens the settings page and gives its name field the keyboard with its text selected; the
  // name it showed.
  auto type_name = [&](const std::string& name) -> std::string {
    if (!w.probe->until_true(press_sidebar({"Settings"}), 20s)) return "(no settings button)";
    const std::string field = "document.querySelector('#root section[aria-label=\"Settings\"] input[type=\"text\"]')";
    if (!w.probe->until_true("return " + field + " !== null;", 20s)) return "(no name field)";
    std::this_thread::sleep_for(500ms);
    w.x->focus(w.window);
    const auto shown = w.probe->run("const f = " + field + "; f.focus(); f.select(); return f.value;");
    std::this_thread::sleep_for(200ms);
    w.x->type(name);
    if (!w.probe->until_true("return " + field + ".value === " + nlohmann::json(name).dump() + ";", 10s)) {
      return "(the typed name did not reach the field)";
    }
    return shown && shown->is_string() ? shown->get<std::string>() : "(unreadable)";
  };

  // Typed, the window closed (hidden), then "Quit" from the tray.
  ASSERT_TRUE(w.start());
  EXPECT_NE(type_name("harbor desk"), "harbor desk");
  w.x->request_close(w.window);
  ASSERT_TRUE(poll_until([&] { return !w.x->viewable(w.window); }, 10s)) << "the window did not hide";
  const auto menu = w.open_tray_menu();
  ASSERT_TRUE(menu) << "no tray menu";
  // "Quit" is the menu's last item.
  w.x->click(menu->x + menu->width / 2, menu->y + menu->height - 12);
  ASSERT_NO_FATAL_FAILURE(expect_clean_exit(*w.app, 0, w.data_dir));
  EXPECT_EQ(stored_name(), "harbor desk");

  // Typed with the window shown and the field still holding the keyboard, then a stop signal.
  ASSERT_TRUE(w.start());
  EXPECT_EQ(type_name("second name"), "harbor desk");
  ASSERT_NO_FATAL_FAILURE(expect_clean_exit(*w.app, SIGTERM, w.data_dir));
  EXPECT_EQ(stored_name(), "second name");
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
  const auto session_bus = use_session(temp / "runtime", temp / "home", display);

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

  ASSERT_NO_FATAL_FAILURE(expect_clean_exit(app, SIGINT, temp / "home/.local/share/com.skiffdrop.harbor"));
  peer.signal(SIGTERM);
  EXPECT_TRUE(peer.wait_exit(20s));
}

}  // namespace
}  // namespace skiff::e2e
