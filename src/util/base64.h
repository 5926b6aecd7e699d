#pragma once

// Base64 in its two alphabets, both strict: every byte string has exactly one accepted
// spelling. The standard alphabet ('+', '/') carries '=' padding where the length needs it;
// the URL-safe alphabet ('-', '_') never has padding and refuses a length of 4k+1.
// Characters outside the alphabet and non-zero unused bits in the last character are refused.

#include <optional>
#include <string>
#include <string_view>

namespace skiff {

enum class Base64 { kStandard, kUrlSafe };

std::string base64_encode(std::string_view bytes, Base64 alphabet);
std::optional<std::string> base64_decode(std::string_view text, Base64 alphabet);

// Why `text` is refused by the URL-safe decoder, in the words peers of this protocol print
// ("Invalid symbol 61, offset 4.", "Invalid input length.", "Invalid last symbol 57, offset 2.").
std::string base64url_failure(std::string_view text);

}  // namespace skiff
