/*
 * Joins the rows of the command families into one list, built on the first call and shared by
 * later ones.
 */
#include "commands/command_rows.h"

namespace skiff {

const std::vector<CommandRow>& command_table() {
  // A static local is initialised once even when threads race, so callers can share the returned
  // reference.
  static const std::vector<CommandRow> table = [] {
    std::vector<CommandRow> rows;
    auto add = [&rows](std::vector<CommandRow> family) {
      for (auto& row : family) rows.push_back(std::move(row));
    };
    // One line per family.
    add(settings_command_rows());
    add(identity_command_rows());
    add(text_command_rows());
    add(device_command_rows());
    add(history_command_rows());
    add(file_command_rows());
    add(transfer_command_rows());
    add(send_command_rows());
    add(update_command_rows());
    return rows;
  }();
  return table;
}

}  // namespace skiff
