#pragma once

// The process's limit of open file descriptors. Every receive session holds two files and every
// connection a socket, so the back end raises its soft limit to the hard one at start.

#include <cstdint>

#include "util/result.h"

namespace skiff::platform {

// Raises the soft RLIMIT_NOFILE to the hard limit; answers the soft limit now in force.
Result<std::uint64_t> raise_open_file_limit();

}  // namespace skiff::platform
