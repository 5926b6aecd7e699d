/*
 * Turns a Boost error code into text, using the platform's wording for system errors and Boost's
 * for others.
 */
#include "discovery/detail/peer_input.h"

#include "platform/system_error.h"

namespace skiff::detail {

std::string system_text(const boost::system::error_code& error) {
  if (error.category() == boost::system::system_category()) return platform::system_error_text(error.value());
  return error.message();
}

}  // namespace skiff::detail
