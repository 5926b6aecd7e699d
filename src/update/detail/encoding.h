#pragma once

// Strict decoders of the update check: RFC 3339 date-times and the compressed Edwards points
// of Ed25519 keys. Each accepts exactly one spelling of its input.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace skiff::detail {

// An RFC 3339 date-time: full date, 'T', time with an optional fraction of a second, and 'Z'
// or a numeric offset. The date must exist (leap years counted); a leap second 60 is allowed.
bool is_rfc3339_date_time(std::string_view text);

// Whether the 32 bytes are the RFC 8032 encoding of a point on edwards25519: y below p, a
// square x^2 = (y^2 - 1) / (d y^2 + 1), and no sign bit set for x = 0.
bool is_ed25519_point_encoding(const std::array<unsigned char, 32>& encoded);

}  // namespace skiff::detail
