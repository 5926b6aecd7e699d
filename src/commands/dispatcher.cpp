/*
 * Turns a command name and its JSON arguments into a running task and delivers one answer. The
 * dispatcher looks the name up in an index over its row table, packs a call with the shared
 * handles and spawns `run_call`. That awaits `run_row`, which checks the state, reads the
 * arguments in the row's order and runs the body, and then passes the result or the failure text
 * to a shared one-shot reply. The state has to be registered before commands that need it are
 * invoked, because a call takes its copy at the start.
 */
#include "commands/dispatcher.h"

#include <atomic>
#include <exception>

#include <nlohmann/json.hpp>

#include "commands/arguments.h"
#include "commands/command_rows.h"
#include "util/json.h"
#include "util/task_strand.h"

namespace skiff {

namespace asio = boost::asio;

std::string command_not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string missing_state_text(std::string_view name) {
  return "command " + std::string(name) + " needs the argument `state`, but no shared state of type AppState is "
         "registered yet";
}

std::string invalid_argument_text(std::string_view name, std::string_view key, std::string_view description) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(name) + "`: " + std::string(description);
}

// Wraps its own sentence in the general refusal: for command `save` and key `text` it gives
// "invalid args `text` for command `save`: command save missing required key text".
std::string missing_argument_text(std::string_view name, std::string_view key) {
  return invalid_argument_text(name, key,
                               "command " + std::string(name) + " missing required key " + std::string(key));
}

std::string bytes_payload_text(std::string_view name, std::string_view key) {
  return invalid_argument_text(name, key,
                               "command " + std::string(name) + " expected a value for key " + std::string(key) +
                                   " but the IPC call used a bytes payload");
}

namespace {

// Answers a call exactly once. A call whose task is destroyed before it answered (the runtime
// stopping under it) is still answered, with a refusal.
class OneShotReply {
 public:
  OneShotReply(std::string name, CommandReply reply) : name_(std::move(name)), reply_(std::move(reply)) {}
  OneShotReply(const OneShotReply&) = delete;
  OneShotReply& operator=(const OneShotReply&) = delete;
  // After a normal answer this does nothing, as `send` has already been used up.
  ~OneShotReply() { reject("Command " + name_ + " ended without an answer"); }

  void resolve(std::string json) { send(true, std::move(json)); }
  void reject(const std::string& text) { send(false, json::quote(text)); }

 private:
  void send(bool ok, std::string json) {
    // The exchange lets only the first caller through, even when two threads answer at the same
    // moment; later answers are dropped.
    if (answered_.exchange(true)) return;
    if (reply_) reply_(ok, std::move(json));
  }
  std::string name_;
  CommandReply reply_;
  std::atomic<bool> answered_{false};
};

// Runs the wrapper and the body; the answer's text or the failure's text.
asio::awaitable<CommandAnswer> run_row(const CommandRow* row, CommandCall call, std::optional<std::string> raw_args) {
  // The state is looked at first: without it nothing else runs.
  if (row->needs_state && !call.state) co_return fail(missing_state_text(call.name));
  // Arguments: absent from a call that carried bytes (or anything but a JSON object).
  std::optional<nlohmann::json> object;
  if (raw_args) {
    // With exceptions turned off, malformed JSON comes back as a discarded value, so it ends up
    // like a bytes payload: `object` stays empty.
    auto parsed = nlohmann::json::parse(*raw_args, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) object = std::move(parsed);
  }
  call.args.reserve(row->args.size());
  for (const auto& arg : row->args) {
    // Checked inside the loop, so a command that declares no arguments runs whatever the payload
    // was.
    if (!object) co_return fail(bytes_payload_text(call.name, arg.key));
    const auto found = object->find(std::string(arg.key));
    // An absent key reaches `read_argument` as a null pointer, distinct from a key whose value is
    // JSON null. The reader decides whether absence is acceptable for the kind.
    const nlohmann::json* value = found == object->end() ? nullptr : &*found;
    auto read = read_argument(arg.kind, value);
    if (!read) {
      co_return fail(read.error().missing ? missing_argument_text(call.name, arg.key)
                                          : invalid_argument_text(call.name, arg.key, read.error().description));
    }
    // Values are stored in the order the row declares them, and bodies fetch them by that index.
    call.args.push_back(std::move(*read));
  }
  // The body may take the call by reference because `call` lives in this coroutine's frame, which
  // stays until the awaited body ends.
  co_return co_await row->body(call);
}

asio::awaitable<void> run_call(const CommandRow* row, CommandCall call, std::optional<std::string> raw_args,
                               std::shared_ptr<OneShotReply> reply) {
  // Copied before `call` is moved away, since the handlers below still need the name.
  const std::string name = call.name;
  CommandAnswer answer = fail("");
  try {
    answer = co_await run_row(row, std::move(call), std::move(raw_args));
  } catch (const std::exception& error) {
    answer = fail("Command " + name + " failed: " + error.what());
  } catch (...) {
    answer = fail("Command " + name + " failed");
  }
  if (answer) {
    reply->resolve(std::move(*answer));
  } else {
    reply->reject(answer.error().text);
  }
}

}  // namespace

// Without a table in the options, `rows_` points at the program's table without owning it; a table
// from the options is owned. `by_name_` holds pointers into that vector, so the rows must never be
// moved or replaced afterwards.
Dispatcher::Dispatcher(boost::asio::any_io_executor executor, std::shared_ptr<BlockingPool> blocking,
                       std::shared_ptr<AppHandle> app, DispatcherOptions options)
    : executor_(std::move(executor)),
      blocking_(std::move(blocking)),
      app_(std::move(app)),
      environment_(std::make_shared<const CommandEnvironment>(std::move(options.environment))),
      rows_(options.table ? std::make_shared<const std::vector<CommandRow>>(std::move(*options.table))
                          : std::shared_ptr<const std::vector<CommandRow>>(std::shared_ptr<void>(), &command_table())) {
  // `emplace` keeps the first row when a name occurs twice.
  for (const auto& row : *rows_) by_name_.emplace(row.name, &row);
}

void Dispatcher::register_state(std::shared_ptr<AppState> state) {
  std::lock_guard lock(state_mutex_);
  state_ = std::move(state);
}

std::shared_ptr<AppState> Dispatcher::state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

std::vector<std::string> Dispatcher::command_names() const {
  std::vector<std::string> names;
  for (const auto& row : *rows_) names.emplace_back(row.name);
  return names;
}

bool Dispatcher::invoke(std::string_view name, CommandArgs args, CommandReply reply) {
  const auto found = by_name_.find(name);
  auto once = std::make_shared<OneShotReply>(std::string(name), std::move(reply));
  if (found == by_name_.end()) {
    once->reject(command_not_found_text(name));
    return false;
  }
  const CommandRow* row = found->second;
  CommandCall call;
  call.name = std::string(name);
  call.app = app_;
  call.blocking = blocking_;
  call.environment = environment_;
  // A snapshot: a later `register_state` does not affect a call already started.
  if (row->needs_state) call.state = state();
  call.known_answer = std::move(args.known_answer);
  // The rows live as long as the table; a task keeps the dispatcher's copy alive too.
  auto task = run_call(row, std::move(call), std::move(args.json), once);
  auto rows = rows_;
  // `run_call` already turns a body's exceptions into refusals, so this handler is for what
  // escapes outside its try block. If an answer went out before, the reject has no effect.
  spawn_task(executor_, std::move(task), [once, rows](std::exception_ptr failure) {
    if (failure) once->reject("Command failed with an exception");
  });
  return true;
}

}  // namespace skiff
