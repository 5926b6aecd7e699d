#pragma once

// The test peer's sending side: files and texts sent to one peer after start, and the control
// lines read from standard input.

#include <memory>
#include <string>
#include <vector>

#include "transfer/transfer_manager.h"
#include "util/async_runtime.h"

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

// Applies "pause", "resume", "cancel" or "retry" to a transfer on a task of its own; a failure is
// one line on standard error.
void apply_control_line(std::shared_ptr<TransferManager> manager, std::string action, std::string id);

// Sends everything in the plan, then waits until every transfer has ended (and stayed ended for
// a moment, so that a retry from the peer keeps it going). Answers 0 when all completed, 1
// otherwise (also when the peer could not be reached), 130 when a stop signal came first.
int run_send_plan(AsyncRuntime& runtime, std::shared_ptr<TransferManager> manager, SendPlan plan,
                  const sigset_t& stop_signals);

}  // namespace skiff::peer
