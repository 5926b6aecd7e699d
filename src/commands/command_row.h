#pragma once

// One row of the command table: the exact name, whether the body receives the shared state, the
// JSON arguments it reads (key and kind, in the order the body takes them) and the body. The
// dispatcher reads every argument before the body runs, so a body only sees values of the kinds
// its row declares: `call.text(0)`, `call.u64(1)`, ...
//
// Bodies are plain functions, not capturing lambdas: the call they receive by reference lives in
// the dispatcher's task for as long as the body runs.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/app_handle.h"
#include "commands/app_state.h"
#include "models/peer_messages.h"
#include "models/settings.h"
#include "update/update_check.h"
#include "util/blocking_pool.h"
#include "util/events.h"
#include "util/result.h"

namespace skiff {

// The JSON argument kinds of the table.
enum class ArgKind {
  kText,           // a JSON string
  kU64,            // a whole JSON number from 0 to 2^64 - 1
  kTextOrNull,     // a string; absent or null is none
  kTextsOrNull,    // an array of strings; absent or null is none
  kTexts,          // an array of strings
  kSettings,       // a `Settings` object (its own reader's rules)
  kAnnouncedFiles  // an array of `TransferAnnouncedFile` objects
};

using ArgValue = std::variant<std::string, std::uint64_t, std::optional<std::string>,
                              std::optional<std::vector<std::string>>, std::vector<std::string>, Settings,
                              std::vector<TransferAnnouncedFile>>;

struct CommandArg {
  std::string_view key;  // camelCase, as the page sends it
  ArgKind kind;
};

// What the surface gives every command beyond its arguments.
struct CommandEnvironment {
  // Where the update check fetches from; tests point it at a local server.
  UpdateCheckConfig update_check = built_in_update_check_config();
  // The program's output lines; commands write the failures that do not stop them here.
  std::shared_ptr<Console> console = std::make_shared<Console>();
};

// One running call: what the wrapper resolved for the body.
struct CommandCall {
  std::string name;
  std::shared_ptr<AppState> state;  // set exactly when the row asks for it
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<BlockingPool> blocking;
  std::shared_ptr<const CommandEnvironment> environment;
  std::vector<ArgValue> args;  // one per row argument, in row order
  // Set when the surface keeps the answers it got and names the tag of the one it holds (empty
  // for none): a command that can then answers with what changed since (`get_chat_history`);
  // the others ignore it.
  std::optional<std::string> known_answer;

  const std::string& text(std::size_t i) const { return std::get<std::string>(args.at(i)); }
  std::uint64_t u64(std::size_t i) const { return std::get<std::uint64_t>(args.at(i)); }
  const std::optional<std::string>& text_or_null(std::size_t i) const {
    return std::get<std::optional<std::string>>(args.at(i));
  }
  const std::optional<std::vector<std::string>>& texts_or_null(std::size_t i) const {
    return std::get<std::optional<std::vector<std::string>>>(args.at(i));
  }
  const std::vector<std::string>& texts(std::size_t i) const { return std::get<std::vector<std::string>>(args.at(i)); }
  const Settings& settings(std::size_t i) const { return std::get<Settings>(args.at(i)); }
  const std::vector<TransferAnnouncedFile>& announced_files(std::size_t i) const {
    return std::get<std::vector<TransferAnnouncedFile>>(args.at(i));
  }
  Console& console() const { return *environment->console; }
};

// A body's answer: the compact JSON of its value, or its failure text.
using CommandAnswer = Result<std::string>;
inline constexpr std::string_view kNullAnswer = "null";
inline CommandAnswer null_answer() { return std::string(kNullAnswer); }

using CommandBody = boost::asio::awaitable<CommandAnswer> (*)(CommandCall& call);

struct CommandRow {
  std::string_view name;
  bool needs_state = true;
  std::vector<CommandArg> args;
  CommandBody body = nullptr;
};

// Runs one storage (or other blocking) call on the blocking pool and hands back its value.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_blocking(const CommandCall& call, F work) {
  std::shared_ptr<BlockingPool> pool = call.blocking;
  co_return co_await pool->run(std::move(work));
}

}  // namespace skiff
