/*
 * Converts one JSON value into a C++ variable of a given type. The overloads look at the first
 * byte and leave a mismatch to invalid_type_here(), so that the message names what was found; the
 * integer overloads share read_integer().
 */
#include "util/json_record.h"

namespace skiff::json {

namespace {

template <class Int>
std::optional<ReadError> read_integer(Cursor& in, Int& out, std::string_view expected) {
  const auto c = in.peek_nonspace();
  if (!c || !(*c == '-' || (*c >= '0' && *c <= '9'))) return in.invalid_type_here(expected);
  Number number;
  if (auto e = in.parse_number(number)) return e;
  auto wrong_value = [&] {
    return in.error_here("invalid value: " + describe_number(number) + ", expected " + std::string(expected));
  };
  if (const auto* u = std::get_if<std::uint64_t>(&number)) {
    // 70000 for a u16 fails here as an invalid value; comparing as uint64 keeps it from being cut
    // down first.
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return wrong_value();
    out = static_cast<Int>(*u);
    return std::nullopt;
  }
  if (const auto* i = std::get_if<std::int64_t>(&number)) {
    if constexpr (std::is_unsigned_v<Int>) {
      return wrong_value();
    } else {
      // No range check is needed because the one signed type read here is int64; a narrower one
      // would need its own.
      out = static_cast<Int>(*i);
      return std::nullopt;
    }
  }
  // A number with a point or an exponent, or an integer too large for 64 bits, arrives as a
  // double, so even 5.0 is a type error.
  return in.error_here("invalid type: " + describe_number(number) + ", expected " + std::string(expected));
}

}  // namespace

std::optional<ReadError> read_value(Cursor& in, std::string& out) {
  // At the end of input the empty result also differs from the quote, and invalid_type_here()
  // reports the EOF.
  if (in.peek_nonspace() != '"') return in.invalid_type_here("a string");
  return in.parse_string(out);
}

std::optional<ReadError> read_value(Cursor& in, bool& out) {
  const auto c = in.peek_nonspace();
  if (c == 't') {
    in.eat();
    out = true;
    return in.parse_ident("rue");
  }
  if (c == 'f') {
    in.eat();
    out = false;
    return in.parse_ident("alse");
  }
  return in.invalid_type_here("a boolean");
}

std::optional<ReadError> read_value(Cursor& in, std::uint16_t& out) {
  return read_integer(in, out, "u16");
}
std::optional<ReadError> read_value(Cursor& in, std::uint64_t& out) {
  return read_integer(in, out, "u64");
}
std::optional<ReadError> read_value(Cursor& in, std::int64_t& out) {
  return read_integer(in, out, "i64");
}

std::optional<ReadError> read_value(Cursor& in, float& out) {
  const auto c = in.peek_nonspace();
  if (!c || !(*c == '-' || (*c >= '0' && *c <= '9'))) return in.invalid_type_here("f32");
  Number number;
  if (auto e = in.parse_number(number)) return e;
  // Any number is taken, rounded to the nearest 32-bit float; beyond the float range it
  // becomes an infinity, which the writers put as null.
  if (const auto* u = std::get_if<std::uint64_t>(&number)) {
    out = static_cast<float>(*u);
  } else if (const auto* i = std::get_if<std::int64_t>(&number)) {
    out = static_cast<float>(*i);
  } else {
    // Converting a double outside the float range is undefined behaviour, so the limits are tested
    // before the cast: 1e39 becomes infinity.
    const double d = std::get<double>(number);
    if (d > static_cast<double>(std::numeric_limits<float>::max())) {
      out = std::numeric_limits<float>::infinity();
    } else if (d < -static_cast<double>(std::numeric_limits<float>::max())) {
      out = -std::numeric_limits<float>::infinity();
    } else {
      out = static_cast<float>(d);
    }
  }
  return std::nullopt;
}

std::optional<ReadError> read_value(Cursor& in, std::vector<std::uint64_t>& out) {
  return read_list(in, out, [](Cursor& c, std::uint64_t& element) { return read_value(c, element); });
}

}  // namespace skiff::json
