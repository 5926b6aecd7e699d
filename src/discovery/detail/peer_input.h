#pragma once

// Rules for identity fields that arrive from the network and output helpers of discovery.

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace skiff::detail {

inline constexpr std::size_t kMaxPeerIdBytes = 128;
inline constexpr std::size_t kMaxPeerNameChars = 128;

// 1 to 128 bytes of ASCII letters, digits, "-" and "_": the rule the transfer server applies to
// sender ids, so that every id in the live table is also one the transfer engine accepts.
bool is_valid_peer_device_id(std::string_view id);

// The first 128 characters (code points) of a name; bytes that do not decode count as one
// character each.
std::string cut_peer_name(std::string_view name);

// The system's text for a socket failure, with its number where it has one.
std::string system_text(const boost::system::error_code& error);

// One whole line on standard output or standard error; lines of concurrent tasks never mix.
void print_out(std::string_view line);
void print_err(std::string_view line);

}  // namespace skiff::detail
