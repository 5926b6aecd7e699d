/*
 * Raises the soft limit of open descriptors as far as the hard limit permits.
 */
#include "platform/open_files.h"

#include <sys/resource.h>

#include <sstream>

#include "platform/system_error.h"
#include "util/write_file.h"

namespace skiff::platform {

namespace {

// The kernel's ceiling for a descriptor limit, which an unlimited hard limit stands for.
rlim_t kernel_open_file_ceiling() {
  const auto text = read_whole_file("/proc/sys/fs/nr_open");
  std::istringstream in(text.value_or(""));
  unsigned long long value = 0;
  if (in >> value && value > 0) return static_cast<rlim_t>(value);
  // Used when the file cannot be read or does not begin with a positive number.
  return 1'048'576;
}

}  // namespace

Result<std::uint64_t> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(last_system_error_text());
  // An unlimited hard limit cannot be requested as it is: the kernel refuses a descriptor limit
  // above nr_open.
  const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? kernel_open_file_ceiling() : limit.rlim_max;
  // Already high enough, so the limit is never lowered here.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= wanted) return static_cast<std::uint64_t>(limit.rlim_cur);
  limit.rlim_cur = wanted;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(last_system_error_text());
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace skiff::platform
