#pragma once

// A private D-Bus session for tests of the desktop file actions (a SessionBus) and, on it, a file
// manager service of the test's own that owns "org.freedesktop.FileManager1" and records every
// ShowItems and ShowFolders call with its URIs. The service runs on a GLib loop of its own
// thread.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/session_bus.h"

namespace skiff::test {

struct FileManagerCall {
  std::string method;  // "ShowItems" or "ShowFolders"
  std::vector<std::string> uris;
  std::string startup_id;
};

class FakeFileManager {
 public:
  // `folder` holds the daemon's configuration and socket; keep its path short (a socket path
  // has at most 107 bytes).
  explicit FakeFileManager(const std::filesystem::path& folder);
  ~FakeFileManager();
  FakeFileManager(const FakeFileManager&) = delete;
  FakeFileManager& operator=(const FakeFileManager&) = delete;

  // Empty once the daemon runs and the service owns its name; otherwise why not.
  const std::string& error() const { return error_; }
  // The bus address ("unix:path=...").
  const std::string& address() const;

  std::vector<FileManagerCall> calls() const;
  // Waits until at least `count` calls arrived.
  bool wait_for_calls(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(60)) const;

 private:
  struct Service;

  std::unique_ptr<SessionBus> bus_;
  std::string error_;
  std::shared_ptr<Service> service_;
  std::thread loop_;
};

}  // namespace skiff::test
