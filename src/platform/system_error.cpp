/*
 * Formats error numbers and error codes as one kind of text, the system's message followed by its
 * number.
 */
#include "platform/system_error.h"

#include <cerrno>
#include <cstring>

namespace skiff::platform {

std::string system_error_text(int error_number) {
  return std::system_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

std::string system_error_text(const std::error_code& error) {
  // Generic codes carry errno values, so both categories share the numbered form.
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    return system_error_text(error.value());
  }
  return error.message();
}

std::string system_error_text(const boost::system::error_code& error) {
  if (error.category() == boost::system::system_category()) return system_error_text(error.value());
  return error.message();
}

std::string last_system_error_text() {
  // Call it right after the failure, before another call can change errno.
  return system_error_text(errno);
}

}  // namespace skiff::platform
