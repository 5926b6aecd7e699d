#include "commands/command_rows.h"

namespace skiff {

std::vector<CommandRow> update_command_rows() { return {}; }

}  // namespace skiff
