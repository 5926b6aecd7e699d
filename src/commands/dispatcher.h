#pragma once

// The page's only road into the back end: a command name, one JSON object of arguments, and a
// one-shot reply. A known name starts its command as a task on the runtime and returns at
// once; an unknown one is rejected with "Command {name} not found" and nothing runs.
//
// Every command can be called by whoever reaches `invoke`, so only the window's bridge and the
// test peer's standard input may reach it, never a network socket.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commands/app_handle.h"
#include "commands/app_state.h"
#include "commands/command_row.h"
#include "util/async_runtime.h"

namespace skiff {

// The arguments as the surface received them: the JSON text of an object, or nothing when the
// call carried raw bytes instead.
struct CommandArgs {
  std::optional<std::string> json;
  // The tag of the earlier answer that the surface holds (see CommandCall::known_answer).
  std::optional<std::string> known_answer = std::nullopt;
};

// Called exactly once per call, from a runtime thread (or from `invoke` itself for an unknown
// name): `ok` with the answer's compact JSON, or not `ok` with the failure as a JSON string.
// The surface marshals it to its own thread.
using CommandReply = std::function<void(bool ok, std::string json)>;

struct DispatcherOptions {
  CommandEnvironment environment;
  // Replaces the program's table (tests of the wrapper bring rows of their own).
  std::optional<std::vector<CommandRow>> table;
};

class Dispatcher {
 public:
  Dispatcher(boost::asio::any_io_executor executor, std::shared_ptr<BlockingPool> blocking,
             std::shared_ptr<AppHandle> app, DispatcherOptions options = {});

  // Until this runs, commands that need the shared state are refused.
  void register_state(std::shared_ptr<AppState> state);
  std::shared_ptr<AppState> state() const;

  // True when `name` is a command: it has been started and will answer through `reply`.
  bool invoke(std::string_view name, CommandArgs args, CommandReply reply);

  // The names of the table, in table order.
  std::vector<std::string> command_names() const;

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<BlockingPool> blocking_;
  std::shared_ptr<AppHandle> app_;
  std::shared_ptr<const CommandEnvironment> environment_;
  std::shared_ptr<const std::vector<CommandRow>> rows_;
  std::unordered_map<std::string_view, const CommandRow*> by_name_;
  mutable std::mutex state_mutex_;
  std::shared_ptr<AppState> state_;
};

// The texts of the wrapper's own refusals.
std::string command_not_found_text(std::string_view name);
std::string missing_state_text(std::string_view name);
std::string missing_argument_text(std::string_view name, std::string_view key);
std::string invalid_argument_text(std::string_view name, std::string_view key, std::string_view description);
std::string bytes_payload_text(std::string_view name, std::string_view key);

}  // namespace skiff
