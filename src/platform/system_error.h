#pragma once

#include <string>
#include <system_error>

namespace skiff::platform {

// The system's own text for an error number, with the number: "No such file or directory (os error 2)".
std::string system_error_text(int error_number);
std::string system_error_text(const std::error_code& error);
// The text for the current errno.
std::string last_system_error_text();

}  // namespace skiff::platform
