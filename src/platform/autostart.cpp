/*
 * Registers or unregisters the program for launch at login by writing or removing one desktop
 * entry. The entry's path comes from the environment and the program's path from the kernel; that
 * path is escaped for the Exec line before anything on disk is touched. The text then goes to a
 * temporary file that is renamed over the entry, and each failure returns a message naming the
 * step.
 */
#include "platform/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

#include "platform/system_error.h"
#include "util/write_file.h"

namespace skiff::platform {

namespace {


}  // namespace

// A relative XDG_CONFIG_HOME is ignored, as the base directory rules ask, and HOME is used
// instead. Nothing is returned when HOME is unset or empty too.
std::optional<std::filesystem::path> autostart_entry_path() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && *config == '/') return std::filesystem::path(config) / "autostart" / kAutostartEntryName;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::filesystem::path(home) / ".config" / "autostart" / kAutostartEntryName;
}

Result<std::string> running_executable() {
  char buffer[PATH_MAX + 1];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
  if (n < 0) return fail(last_system_error_text());
  // readlink writes no terminating zero, so the length has to come from its result.
  return std::string(buffer, static_cast<std::size_t>(n));
}

// Two layers of escaping, applied in this order. The path /a$b% first becomes "/a\$b%" and then
// "/a\\$b%%"; a single backslash in the path ends up as four.
Result<std::string> desktop_exec_value(std::string_view program) {
  // The argument in double quotes, with the four characters that are special inside them
  // escaped by a backslash ...
  std::string quoted = "\"";
  for (char c : program) {
    // Unsigned, so that the bytes of UTF-8 letters, negative in a signed char, are not taken for
    // control characters below 0x20.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return fail("the path contains a control character");
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // ... then a literal "%" doubled (field codes), and last the string escape of the value
  // itself, which doubles every backslash again.
  std::string value;
  for (char c : quoted) {
    if (c == '%') {
      value += "%%";
    } else if (c == '\\') {
      value += "\\\\";
    } else {
      value += c;
    }
  }
  return value;
}

Status set_autostart_entry(bool enabled, const std::filesystem::path& entry,
                           const std::function<Result<std::string>()>& executable) {
  if (!enabled) {
    std::error_code ec;
    // Removing a file that does not exist sets no error, so disabling twice succeeds.
    std::filesystem::remove(entry, ec);
    if (ec) return fail("Failed to remove the startup entry " + entry.string() + ": " + system_error_text(ec));
    return {};
  }
  // Asked for only when enabling, so an entry can be removed even if the program's path cannot be
  // found.
  auto program = executable();
  if (!program) return fail("Failed to locate the application executable: " + program.error().text);
  auto exec = desktop_exec_value(*program);
  if (!exec) return fail("Cannot register launch at startup: " + exec.error().text);

  std::error_code ec;
  std::filesystem::create_directories(entry.parent_path(), ec);
  if (ec) return fail("Failed to write the startup entry " + entry.string() + ": " + system_error_text(ec));
  // In the same folder as the entry, so the rename stays within one file system and replaces an
  // older entry in one step.
  const std::filesystem::path temp = entry.string() + ".tmp";
  {
    const std::string text = "[Desktop Entry]\n"
                             "Type=Application\n"
                             "Name=Skiffdrop Harbor\n"
                             "Comment=LAN messages and file transfer\n"
                             "Exec=" +
                             *exec +
                             "\n"
                             "Icon=com.skiffdrop.harbor\n"
                             "Terminal=false\n"
                             "X-GNOME-Autostart-enabled=true\n";
    if (const int error = write_whole_file(temp, text); error != 0) {
      std::filesystem::remove(temp, ec);
      return fail("Failed to write the startup entry " + entry.string() + ": " + system_error_text(error));
    }
  }
  std::filesystem::rename(temp, entry, ec);
  if (ec) {
    // A separate error object, so that the clean-up cannot overwrite the rename's error reported
    // below.
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return fail("Failed to write the startup entry " + entry.string() + ": " + system_error_text(ec));
  }
  return {};
}

Status set_autostart(bool enabled) {
  auto entry = autostart_entry_path();
  if (!entry) return fail("Failed to locate the autostart folder: neither XDG_CONFIG_HOME nor HOME is set");
  return set_autostart_entry(enabled, *entry, running_executable);
}

}  // namespace skiff::platform
