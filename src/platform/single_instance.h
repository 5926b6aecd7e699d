#pragma once

// One running copy per user: an exclusive flock on "instance.lock" in a private runtime folder,
// and a FIFO "wake" beside it through which a second copy asks the first to show its window.
//
// What must hold:
// - The lock is per user, not per session: a user has one data folder and one transfer port.
// - The FIFO is opened read-write before the lock is tried, so a byte written by a second copy
//   while the first is still starting stays in the FIFO until the listener reads it.
// - The folder is trusted only when it is a real folder (no symlink) of our uid with mode 0700;
//   otherwise the program says so on standard error and runs without lock and wake-up, as it
//   does when the lock cannot be made at all.

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "util/events.h"

namespace skiff::platform {

// $XDG_RUNTIME_DIR/com.skiffdrop.harbor, or /tmp/skiffdrop-<uid> without XDG_RUNTIME_DIR.
std::filesystem::path instance_folder();

// Creates `folder` (mode 0700) when missing and checks that it is ours; the refusal text when
// it is not (a symlink, another owner, wider permissions, not a folder).
std::optional<std::string> claim_private_folder(const std::filesystem::path& folder);

class SingleInstance {
 public:
  enum class Role {
    // No other copy holds the lock (or there is no lock: see `locked`).
    first,
    // Another copy runs; it has been asked to show its window. Exit with status 0.
    second,
  };

  // Opens the wake FIFO and tries the lock in `folder`; failures are lines on `console` and
  // leave this copy running as the first one.
  static SingleInstance acquire(const std::filesystem::path& folder, Console& console);

  SingleInstance(SingleInstance&& other) noexcept;
  SingleInstance& operator=(SingleInstance&&) = delete;
  ~SingleInstance();

  Role role() const { return role_; }
  bool locked() const { return lock_fd_ >= 0; }
  // The FIFO's read end for the listener; -1 when the wake-up could not be set up.
  int wake_fd() const { return wake_fd_; }

 private:
  SingleInstance() = default;
  Role role_ = Role::first;
  int lock_fd_ = -1;
  int wake_fd_ = -1;
};

// Writes one wake byte into the FIFO of `folder` without blocking; the failure text, if any.
std::optional<std::string> send_wake(const std::filesystem::path& folder);

// A plain thread that waits on the wake FIFO and calls `on_wake` once per wake-up: every byte
// that is there when it wakes is drained first, so a burst of second copies is one call. It
// runs until the object goes.
class WakeListener {
 public:
  WakeListener(int wake_fd, std::function<void()> on_wake);
  ~WakeListener();
  WakeListener(const WakeListener&) = delete;
  WakeListener& operator=(const WakeListener&) = delete;

 private:
  void run();
  int wake_fd_;
  int stop_fd_ = -1;
  std::function<void()> on_wake_;
  std::thread thread_;
};

}  // namespace skiff::platform
