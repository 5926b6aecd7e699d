#pragma once

#include <string>
#include <system_error>

#include <boost/system/error_code.hpp>

namespace skiff::platform {

// The system's own text for an error number, with the number: "No such file or directory (os error 2)".
std::string system_error_text(int error_number);
std::string system_error_text(const std::error_code& error);
// A socket's failure: the system's text with its number, or the library's own text for an error
// of another category.
std::string system_error_text(const boost::system::error_code& error);
// The text for the current errno.
std::string last_system_error_text();

}  // namespace skiff::platform
