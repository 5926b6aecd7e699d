#pragma once

// The one road out of the program. The tray's "Quit", a stop signal and the window shell's
// exit request all come here; the offline notice leaves at most once, and only when the
// shared state was registered (a program whose set-up failed says nothing to its peers).
//
// `quitting` separates closing the window (hide) from quitting; it is never reset.

#include <atomic>
#include <functional>
#include <memory>

#include "commands/app_state.h"
#include "util/events.h"

namespace skiff::shell {

class ExitPaths {
 public:
  using StateLookup = std::function<std::shared_ptr<AppState>()>;

  ExitPaths(StateLookup state, std::shared_ptr<Console> console);

  bool quitting() const { return quitting_.load(); }

  // Quit: sets `quitting`, sends the notice on the calling thread, then asks the surface to
  // end with `request_exit` (which ends with exit code 0).
  void quit(const std::function<void()>& request_exit);

  // The window shell is ending for any reason: the notice, if it has not gone yet.
  void on_exit_request() { announce_offline_on_exit(); }

  // Sends one offline notice (every round of it) and waits for it on the calling thread; a
  // failure is one line on standard error and the exit goes on.
  void announce_offline_on_exit();

  // The last step before the process ends: the notice if it has not gone, then the database
  // closed, so that a clean exit leaves no "-wal" or "-shm" file beside it.
  void finish();

 private:
  StateLookup state_;
  std::shared_ptr<Console> console_;
  std::atomic<bool> quitting_{false};
  std::atomic<bool> notice_sent_{false};
};

}  // namespace skiff::shell
