#pragma once

// Calls a dispatcher the way a surface does and waits for the one answer of each call.

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"

namespace skiff::test {

struct Answer {
  bool ok = false;
  std::string json;  // the answer, or the failure as a JSON string
};

// The failure text of a rejected answer (the JSON string read back).
std::string rejection_text(const Answer& answer);

// A call in flight: `get` waits for its answer.
class PendingAnswer {
 public:
  explicit PendingAnswer(std::shared_future<Answer> future) : future_(std::move(future)) {}
  Answer get() const { return future_.get(); }
  bool ready() const { return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

 private:
  std::shared_future<Answer> future_;
};

// Starts the call; `accepted` tells what `invoke` answered, and every reply must come once.
PendingAnswer start_call(Dispatcher& dispatcher, std::string_view name, std::optional<std::string> args,
                         bool* accepted = nullptr);

// Calls and waits for the answer.
Answer call(Dispatcher& dispatcher, std::string_view name, std::optional<std::string> args = "{}");

}  // namespace skiff::test
