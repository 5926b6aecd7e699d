#include "platform/autostart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/system_error.h"
#include "util/text.h"

namespace skiff::platform {

std::optional<std::filesystem::path> autostart_folder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && *config == '/') return std::filesystem::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / ".config" / "autostart";
  return std::nullopt;
}

std::optional<std::string> desktop_exec_value(const std::string& executable) {
  // Inside double quotes `"`, '`', '$' and '\' take a backslash; the string escapes of the file
  // format then double every backslash; '%' is a field code unless doubled.
  std::string out = "\"";
  for (unsigned char c : executable) {
    if (c < 0x20 || c == 0x7F) return std::nullopt;
    switch (c) {
      case '"': out += "\\\\\""; break;
      case '`': out += "\\\\`"; break;
      case '$': out += "\\\\$"; break;
      case '\\': out += "\\\\\\\\"; break;
      case '%': out += "%%"; break;
      default: out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

std::string autostart_entry_text(const std::string& exec_value) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Skiffdrop Harbor\n"
         "Exec=" +
         exec_value +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

namespace {

Status write_entry(const std::filesystem::path& folder, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail("Failed to create the autostart folder " + folder.string() + ": " + system_error_text(ec));
  const std::filesystem::path target = folder / kAutostartEntryName;
  const std::filesystem::path temporary = folder / ("." + std::string(kAutostartEntryName) + "." + new_uuid_v4() + ".tmp");
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail("Failed to write the startup entry " + target.string() + ": " + last_system_error_text());
  std::size_t written = 0;
  int failure = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (failure == 0 && ::fsync(fd) != 0) failure = errno;
  if (::close(fd) != 0 && failure == 0) failure = errno;
  if (failure == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) failure = errno;
  if (failure != 0) {
    ::unlink(temporary.c_str());
    return fail("Failed to write the startup entry " + target.string() + ": " + system_error_text(failure));
  }
  return {};
}

}  // namespace

Status set_autostart(bool enabled, const std::filesystem::path& folder, std::optional<std::filesystem::path> executable) {
  if (!enabled) {
    const std::filesystem::path target = folder / kAutostartEntryName;
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
      return fail("Failed to remove the startup entry " + target.string() + ": " + last_system_error_text());
    }
    return {};
  }
  if (!executable) {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("Failed to locate the application executable: " + system_error_text(ec));
    executable = std::move(self);
  }
  auto exec = desktop_exec_value(executable->string());
  if (!exec) return fail("Failed to locate the application executable: the path cannot be written in a startup entry");
  return write_entry(folder, autostart_entry_text(*exec));
}

}  // namespace skiff::platform
