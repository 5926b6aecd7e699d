/*
 * Reads and writes whole files in loops over the raw system calls, because one call may be
 * interrupted or move only part of the data.
 */
#include "util/write_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace skiff {

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

int write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  // A bare name such as "a.txt" has no parent folder, so there is nothing to make.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return ec.value();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      const int error = errno;
      ::close(fd);
      return error;
    }
    // A write may take fewer bytes than offered: if 4 of 10 go out, the next round offers the
    // other 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ::close(fd) == 0 ? 0 : errno;
}

}  // namespace skiff
