#pragma once

// The test peer's sending side, on the window's commands only: files and texts sent to one peer
// after start go through `send_files` and `send_text`, the control lines through
// `pause_transfer`, `resume_transfer`, `cancel_transfer` and `retry_transfer`, all invoked on
// the dispatcher. The peer itself only learns the target's identity from its health answer and
// keeps it present the way the window's device list does, by polling `get_devices`.

#include <signal.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/app_state.h"
#include "commands/dispatcher.h"
#include "util/async_runtime.h"
#include "util/events.h"

namespace skiff::peer {

struct SendTarget {
  std::string ip;
  std::uint16_t port = 0;
};

struct SendPlan {
  std::optional<SendTarget> files_to;
  std::vector<std::string> paths;
  std::optional<SendTarget> text_to;
  std::vector<std::string> texts;

  bool empty() const { return paths.empty() && texts.empty(); }
};

// "IP:PORT"; none when it is not one.
std::optional<SendTarget> parse_target(const std::string& text);

// The control line's command for "pause", "resume", "cancel" or "retry"; empty for other words.
std::string control_command(const std::string& word);

// Invokes the control line's command for transfer `id` and returns at once; a refusal is one
// line "Failed to {word} transfer {id}: {text}" on standard error.
void apply_control_line(Dispatcher& dispatcher, const std::string& word, const std::string& id);

// Sends everything in the plan through the commands, each queued message a "queued" line on
// `console`, then waits until every transfer has ended
// (and stayed ended for a moment, so that a retry from the peer keeps it going). Answers 0 when
// all completed, 1 otherwise (also when the peer could not be reached or a command refused), 130
// when a stop signal came first.
int run_send_plan(AsyncRuntime& runtime, Dispatcher& dispatcher, std::shared_ptr<AppState> state, SendPlan plan,
                  const sigset_t& stop_signals, Console& console);

}  // namespace skiff::peer
