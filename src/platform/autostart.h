#pragma once

// Launch at login through the XDG autostart folder: the entry
// $XDG_CONFIG_HOME/autostart/com.skiffdrop.harbor.desktop (else ~/.config/autostart/...) runs
// the program's own executable. Turning it on writes the entry through a temporary file and a
// rename, so a reader never sees half of it; turning it off removes it, and is a success when
// there is none.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace skiff::platform {

inline constexpr const char* kAutostartEntryName = "com.skiffdrop.harbor.desktop";

// Blocking (file writes): callers run it on the blocking pool.
Status set_autostart(bool enabled);

// Where the entry goes; none without XDG_CONFIG_HOME and HOME.
std::optional<std::filesystem::path> autostart_entry_path();

// The same on an explicit entry path, with the executable's path from `executable`.
Status set_autostart_entry(bool enabled, const std::filesystem::path& entry,
                           const std::function<Result<std::string>()>& executable);

// The Exec value that runs `program` with no arguments, quoted and escaped by the Desktop
// Entry rules; refused for a path with a control character, which no entry can carry.
Result<std::string> desktop_exec_value(std::string_view program);

// The running executable, from /proc/self/exe.
Result<std::string> running_executable();

}  // namespace skiff::platform
