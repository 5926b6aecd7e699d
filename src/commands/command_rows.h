#pragma once

// The rows of the command table, one function per family of commands; each family defines its
// rows in its own file beside its bodies. `command_table` puts them together in one list, the
// only place that says which commands exist.

#include <vector>

#include "commands/command_row.h"

namespace skiff {

std::vector<CommandRow> settings_command_rows();
std::vector<CommandRow> identity_command_rows();
std::vector<CommandRow> text_command_rows();
std::vector<CommandRow> device_command_rows();
std::vector<CommandRow> history_command_rows();
std::vector<CommandRow> file_command_rows();
std::vector<CommandRow> transfer_command_rows();
std::vector<CommandRow> send_command_rows();
std::vector<CommandRow> update_command_rows();

// Every row of every family, in table order.
const std::vector<CommandRow>& command_table();

}  // namespace skiff
