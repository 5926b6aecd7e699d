#pragma once

// A private D-Bus session bus of a test: a dbus-daemon of its own with a configuration of its
// own and its socket in a given folder, never the user's bus. A program under test that is
// given no bus at all would have GLib start one on demand (through dbus-launch, where it is
// installed), which writes into the home folder and outlives the test; a test that starts
// desktop code gives it this bus instead. The daemon ends with the object.

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace skiff::test {

class SessionBus {
 public:
  // `folder` holds the configuration and the socket; keep its path short (a socket path has at
  // most 107 bytes).
  explicit SessionBus(const std::filesystem::path& folder);
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // Empty once the daemon listens; otherwise why not.
  const std::string& error() const { return error_; }
  // "unix:path=..." once it listens.
  const std::string& address() const { return address_; }

 private:
  pid_t daemon_ = -1;
  std::string address_;
  std::string error_;
};

}  // namespace skiff::test
