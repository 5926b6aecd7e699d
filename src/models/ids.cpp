/*
 * Accepts an id only if its length in bytes fits and each byte belongs to a small ASCII set, which
 * shuts out dots, slashes, spaces and control characters.
 */
#include "models/ids.h"

#include <algorithm>

namespace skiff {

namespace {

// Fixed ranges do not depend on the locale, and the bytes of non-ASCII characters fall outside
// them all.
bool is_transfer_id_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
}

}  // namespace

bool is_valid_transfer_id(std::string_view text, std::size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return is_transfer_id_byte(static_cast<unsigned char>(c)); });
}

}  // namespace skiff
