#pragma once

// Rules for identity fields that arrive from the network, and the text of a socket failure.

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace skiff::detail {

inline constexpr std::size_t kMaxPeerNameChars = 128;

// The system's text for a socket failure, with its number where it has one.
std::string system_text(const boost::system::error_code& error);

}  // namespace skiff::detail
