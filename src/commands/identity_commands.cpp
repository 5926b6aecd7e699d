#include "commands/command_rows.h"

namespace skiff {

std::vector<CommandRow> identity_command_rows() { return {}; }

}  // namespace skiff
