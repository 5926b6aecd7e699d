#pragma once

// Reading one JSON argument of a command into the kind its row declares. A failure is the JSON
// reader's description of the mismatch; the dispatcher puts the argument's key and the command's
// name in front of it.

#include <nlohmann/json_fwd.hpp>

#include "commands/command_row.h"
#include "util/result.h"

namespace skiff {

// `value` is null when the key is absent. An absent key of a kind that is not "or null" is
// `missing`: the dispatcher words that failure itself.
struct ArgumentFault {
  bool missing = false;
  std::string description;
};

tl::expected<ArgValue, ArgumentFault> read_argument(ArgKind kind, const nlohmann::json* value);

}  // namespace skiff
