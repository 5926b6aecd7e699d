#pragma once

#include <optional>
#include <string>

namespace skiff::detail {

// The choice of default_device_name with the system's answers handed in; null pointers stand
// for unset environment variables.
std::string choose_device_name(const std::optional<std::string>& host, const char* computername, const char* hostname);

}  // namespace skiff::detail
