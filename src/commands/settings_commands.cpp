#include "commands/command_rows.h"

namespace skiff {

std::vector<CommandRow> settings_command_rows() { return {}; }

}  // namespace skiff
