/*
 * Starts a dbus-daemon as a child process and waits until its socket appears in the folder. The
 * constructor reports failure through error_ instead of throwing, and sets address_ only on
 * success. daemon_ is positive only while there is a child to end, which is what the destructor
 * goes by.
 */
#include "session_bus.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

extern char** environ;

namespace skiff::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

SessionBus::SessionBus(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  const fs::path socket = folder / "bus";
  const fs::path config = folder / "session.conf";
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig>\n"
                           "  <type>session</type>\n"
                           "  <listen>unix:path="
                        << socket.string()
                        << "</listen>\n"
                           "  <auth>EXTERNAL</auth>\n"
                           "  <policy context=\"default\">\n"
                           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                           "    <allow eavesdrop=\"true\"/>\n"
                           "    <allow own=\"*\"/>\n"
                           "  </policy>\n"
                           "</busconfig>\n";
  std::string program = "dbus-daemon";
  // These strings must outlive the spawn call, since argv only points into them.
  std::string config_flag = "--config-file=" + config.string();
  // Without forking, the daemon keeps the process id that was spawned, so waitpid and kill reach
  // it.
  std::string nofork = "--nofork";
  std::string nopidfile = "--nopidfile";
  std::vector<char*> argv{program.data(), config_flag.data(), nofork.data(), nopidfile.data(), nullptr};
  if (::posix_spawnp(&daemon_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    daemon_ = -1;
    error_ = "dbus-daemon cannot be started (scripts/install-deps.sh installs it)";
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  struct stat info {};
  while (::stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) {
    int status = 0;
    // A daemon that ended early is reaped here, and daemon_ is reset so that the destructor does
    // not signal an id the system may have reused.
    if (::waitpid(daemon_, &status, WNOHANG) == daemon_) {
      daemon_ = -1;
      error_ = "dbus-daemon ended at start";
      return;
    }
    // On a timeout daemon_ keeps its value, so the destructor still ends the child.
    if (std::chrono::steady_clock::now() >= deadline) {
      error_ = "dbus-daemon did not open its socket";
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  address_ = "unix:path=" + socket.string();
}

SessionBus::~SessionBus() {
  if (daemon_ <= 0) return;
  ::kill(daemon_, SIGTERM);
  int status = 0;
  // Waits for the child to exit so that no zombie stays behind; a signal may interrupt the call,
  // which is then repeated.
  while (::waitpid(daemon_, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace skiff::test
