#pragma once

// Launch at login, the freedesktop way: a desktop entry in the user's autostart folder
// ($XDG_CONFIG_HOME/autostart, else $HOME/.config/autostart) that runs this executable. The
// entry is written whole under a temporary name and then renamed, so a session that starts
// meanwhile never reads half an entry.

#include <filesystem>
#include <optional>
#include <string>

#include "util/result.h"

namespace skiff::platform {

inline constexpr const char* kAutostartEntryName = "com.skiffdrop.harbor.desktop";

std::optional<std::filesystem::path> autostart_folder();

// The Exec value that runs `executable` with no arguments: the path quoted, with the quoting
// and string escapes of desktop entries. None for a path that an entry cannot hold (a line
// break or a control character).
std::optional<std::string> desktop_exec_value(const std::string& executable);

// The entry's whole text.
std::string autostart_entry_text(const std::string& exec_value);

// Enabled: writes the entry for `executable` (the running program when none is given).
// Disabled: removes it; an entry that does not exist is a success. Blocking.
Status set_autostart(bool enabled, const std::filesystem::path& folder,
                     std::optional<std::filesystem::path> executable = std::nullopt);

}  // namespace skiff::platform
