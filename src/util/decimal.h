#pragma once

// The one strict reader of decimal numbers: an optional sign, then one or more ASCII digits and
// nothing else (no white space, no base prefix), within the target type. A '+' is taken where
// the form allows it; a '-' only for a signed type. Every digit is checked before the range,
// so a text with a stray character is kInvalidDigit however long it is.

#include <concepts>
#include <cstddef>
#include <limits>
#include <string_view>
#include <type_traits>

#include <tl/expected.hpp>

namespace skiff {

enum class DecimalError { kEmpty, kInvalidDigit, kOutOfRange };

struct DecimalForm {
  bool plus_sign = true;
  // More digits than this (after the sign) is kOutOfRange, whatever their value.
  std::size_t max_digits = std::numeric_limits<std::size_t>::max();
};

template <std::integral T>
tl::expected<T, DecimalError> parse_decimal(std::string_view text, DecimalForm form = {}) {
  bool negative = false;
  if (!text.empty() && ((form.plus_sign && text.front() == '+') || (std::is_signed_v<T> && text.front() == '-'))) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return tl::unexpected(DecimalError::kEmpty);
  for (char c : text) {
    if (c < '0' || c > '9') return tl::unexpected(DecimalError::kInvalidDigit);
  }
  if (text.size() > form.max_digits) return tl::unexpected(DecimalError::kOutOfRange);
  // Accumulated towards the sign, so that the smallest signed value fits.
  T value = 0;
  for (char c : text) {
    const T digit = static_cast<T>(c - '0');
    if constexpr (std::is_signed_v<T>) {
      if (negative) {
        if (value < (std::numeric_limits<T>::min() + digit) / 10) return tl::unexpected(DecimalError::kOutOfRange);
        value = static_cast<T>(value * 10 - digit);
        continue;
      }
    }
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return tl::unexpected(DecimalError::kOutOfRange);
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

}  // namespace skiff
