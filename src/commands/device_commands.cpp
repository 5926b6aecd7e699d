#include "commands/command_rows.h"

namespace skiff {

std::vector<CommandRow> device_command_rows() { return {}; }

}  // namespace skiff
