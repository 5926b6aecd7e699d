/*
 * Takes the program through its exit steps, whichever of them is called first. The offline notice
 * is shared by all of them and guarded by one atomic flag.
 */
#include "shell/exit_paths.h"

#include <utility>

#include "db/database.h"
#include "discovery/discovery_service.h"

namespace skiff::shell {

ExitPaths::ExitPaths(StateLookup state, std::shared_ptr<Console> console)
    : state_(std::move(state)), console_(std::move(console)) {}

void ExitPaths::quit(const std::function<void()>& request_exit) {
  // Set before the exit is requested, so that whoever handles the request already sees `quitting`.
  quitting_.store(true);
  announce_offline_on_exit();
  if (request_exit) request_exit();
}

void ExitPaths::announce_offline_on_exit() {
  // `exchange` lets one caller through, even from several threads. The flag is used up even if no
  // state is found below, and a failed notice is not tried again.
  if (notice_sent_.exchange(true)) return;
  auto state = state_ ? state_() : nullptr;
  if (!state || !state->discovery) return;
  // On the calling thread: the process must not end before the datagrams have left.
  auto sent = broadcast_offline_blocking(*state->discovery);
  if (!sent) console_->err("Failed to announce offline before exit: " + sent.error().text);
}

void ExitPaths::finish() {
  announce_offline_on_exit();
  auto state = state_ ? state_() : nullptr;
  if (state && state->database) state->database->close();
}

}  // namespace skiff::shell
