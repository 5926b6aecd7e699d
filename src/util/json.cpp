/*
 * Writes compact JSON into one growing string and reads JSON strictly, token by token, from a byte
 * view. Writer's keys and values first go through separate(), which decides from the open
 * containers whether a comma is due. Cursor moves a single index over bytes it does not own, and
 * its users peek at the next byte to choose a token parser. Containers are walked in a fixed
 * order: enter(), eat the bracket, loop on next_key() or has_next_element(), leave(), then
 * end_object() or end_array(). A returned ReadError means failure, an empty optional success.
 */
#include "util/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "util/text.h"

namespace skiff::json {

namespace {

constexpr int kMaxDepth = 128;

// Lays out shortest digits the way the reader's words print numbers: plain decimal for
// moderate exponents, d.ddde±x otherwise, ".0" after whole numbers.
std::string pretty_digits(std::string_view sci, int max_plain, int min_plain_exclusive) {
  // sci is "d[.ddd]e[+-]xx", optionally with a leading '-'.
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // For "1.25e+01" the digits are 125 and the exponent 1, so length is 3, kk is 2 (digits before
  // the point) and k is -1; the point then falls inside the digits, giving 12.5.
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= v < 10^kk
  const int k = kk - length;
  // Whole numbers: 1.5e+03 has kk = 4 and k = 2, so two zeros follow 15, giving 1500.0.
  if (0 <= k && kk <= max_plain) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= max_plain) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (min_plain_exclusive < kk && kk <= 0) {
    // Small fractions: 5e-02 has kk = -1, so one zero goes between the point and the digit, giving
    // 0.05.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out.push_back('e');
    out += std::to_string(kk - 1);
  } else {
    out += digits.substr(0, 1);
    out.push_back('.');
    out += digits.substr(1);
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

// Expects a finite value, as infinities and NaN have no exponent for pretty_digits to find.
// Writer::f32 writes those as null beforehand.
template <class F>
std::string format_float(F value, int max_plain, int min_plain_exclusive) {
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  // Without a precision argument to_chars gives the fewest digits that read back as the same F.
  // Widening a float to double first would print extra digits for 0.1f.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;
  return pretty_digits(std::string_view(buf, static_cast<std::size_t>(end - buf)), max_plain, min_plain_exclusive);
}

// Surrogates and values above 0x10FFFF must be ruled out by the caller. U+20AC takes the
// three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Plain notation covers kk from -5 to 13: 1e12 prints as 1000000000000.0 and 1e13 as 1e13, while
// 0.000001 stays plain and 0.0000001 becomes 1e-7.
std::string format_f32(float value) {
  return format_float(value, 13, -6);
}
std::string format_f64(double value) {
  return format_float(value, 16, -5);
}

// Repairs the encoding first, so the loop can copy bytes from 0x80 up unchanged and escape just
// the quote, the backslash and the control bytes below 0x20.
std::string quote(std::string_view text) {
  const std::string valid = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
  std::string out;
  out.reserve(valid.size() + 2);
  out.push_back('"');
  // The byte must be unsigned: as a negative char, a UTF-8 byte would pass the test below 0x20 and
  // be escaped.
  for (unsigned char c : valid) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

// ---------------------------------------------------------------------------------------------
// Writer

void Writer::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // The first item in a container only clears the flag; later ones get a comma. In
  // {"a":1,"b":[2,3]} the key b writes one for the object, the array starts with its own fresh
  // flag, and 3 writes one for the array. Outside a container two values would run together.
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

Writer& Writer::begin_object() {
  separate();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}
// Must pair with begin_object(), as popping an empty vector is undefined. The parent's flag was
// already cleared when this container opened.
Writer& Writer::end_object() {
  out_.push_back('}');
  first_.pop_back();
  return *this;
}
Writer& Writer::begin_array() {
  separate();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}
Writer& Writer::end_array() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}
Writer& Writer::key(std::string_view name) {
  separate();
  out_ += quote(name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}
Writer& Writer::str(std::string_view text) {
  separate();
  out_ += quote(text);
  return *this;
}
Writer& Writer::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  return *this;
}
Writer& Writer::u64(std::uint64_t value) {
  separate();
  out_ += std::to_string(value);
  return *this;
}
Writer& Writer::i64(std::int64_t value) {
  separate();
  out_ += std::to_string(value);
  return *this;
}
Writer& Writer::f32(float value) {
  // Tested before separate(), because null() makes that call itself; doing it twice in an array
  // would write two commas.
  if (!std::isfinite(value)) return null();
  separate();
  out_ += format_f32(value);
  return *this;
}
Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}
// The text goes in unescaped and counts as one item, so it has to be one complete JSON value.
Writer& Writer::raw(std::string_view json_text) {
  separate();
  out_ += json_text;
  return *this;
}
Writer& Writer::opt_str(const std::optional<std::string>& text) {
  return text ? str(*text) : null();
}
Writer& Writer::opt_u64(const std::optional<std::uint64_t>& value) {
  return value ? u64(*value) : null();
}
Writer& Writer::opt_f32(const std::optional<float>& value) {
  return value ? f32(*value) : null();
}

// ---------------------------------------------------------------------------------------------
// Cursor

std::pair<std::size_t, std::size_t> Cursor::position_of(std::size_t index) const {
  index = std::min(index, in_.size());
  const std::string_view before = in_.substr(0, index);
  const auto nl = before.rfind('\n');
  const std::size_t start_of_line = nl == std::string_view::npos ? 0 : nl + 1;
  std::size_t line = 1;
  for (std::size_t i = 0; i < start_of_line; ++i) {
    if (in_[i] == '\n') ++line;
  }
  return {line, index - start_of_line};
}

ReadError Cursor::error_here(std::string message) const {
  auto [line, column] = position_of(index_);
  return ReadError{std::move(message), true, line, column};
}

// Counts the byte being looked at without consuming it; at the end of input the clamp makes the
// result equal to error_here().
ReadError Cursor::error_peek(std::string message) const {
  auto [line, column] = position_of(index_ + 1);
  return ReadError{std::move(message), true, line, column};
}

// Failures from inner readers keep the place they recorded. One built without a place, such as a
// missing field, takes the cursor's current one, so the moment of the call matters.
ReadError Cursor::fix(ReadError error) const {
  if (error.positioned) return error;
  return error_here(std::move(error.message));
}

std::optional<unsigned char> Cursor::peek() const {
  if (index_ >= in_.size()) return std::nullopt;
  return static_cast<unsigned char>(in_[index_]);
}

std::optional<unsigned char> Cursor::peek_nonspace() {
  while (index_ < in_.size()) {
    const char c = in_[index_];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++index_;
    } else {
      return static_cast<unsigned char>(c);
    }
  }
  return std::nullopt;
}

std::optional<ReadError> Cursor::enter() {
  // Counts before testing, so 128 open containers pass and the next one fails.
  if (++depth_ > kMaxDepth) return error_here("recursion limit exceeded");
  return std::nullopt;
}

// The caller has eaten the first letter. What follows the word is not looked at: in "nullx" the x
// is left for the next separator or end() check to refuse.
std::optional<ReadError> Cursor::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    auto c = peek();
    if (!c) return error_here("EOF while parsing a value");
    ++index_;
    if (*c != static_cast<unsigned char>(expected)) return error_here("expected ident");
  }
  return std::nullopt;
}

std::optional<ReadError> Cursor::parse_string(std::string& out) {
  // The opening quote is at index_.
  ++index_;
  out.clear();
  std::size_t run_start = index_;
  // Checks and appends the bytes from run_start up to, but not including, until. Runs end at a
  // quote or backslash, which cannot be part of a multi-byte UTF-8 character, so no valid
  // character is split.
  auto flush_run = [&](std::size_t until) -> std::optional<ReadError> {
    const std::string_view run = in_.substr(run_start, until - run_start);
    if (!is_valid_utf8(run)) return error_here("invalid unicode code point");
    out.append(run);
    return std::nullopt;
  };
  while (true) {
    if (index_ >= in_.size()) return error_here("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(in_[index_]);
    if (c == '"') {
      if (auto e = flush_run(index_)) return e;
      ++index_;
      return std::nullopt;
    }
    if (c < 0x20) {
      ++index_;
      return error_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c != '\\') {
      ++index_;
      continue;
    }
    // The text before the backslash goes out first, or the decoded character would land ahead of
    // it.
    if (auto e = flush_run(index_)) return e;
    ++index_;
    if (index_ >= in_.size()) return error_here("EOF while parsing a string");
    const char esc = in_[index_++];
    switch (esc) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto read_hex4 = [&](std::uint32_t& value) -> std::optional<ReadError> {
          value = 0;
          for (int i = 0; i < 4; ++i) {
            if (index_ >= in_.size()) return error_here("EOF while parsing a string");
            const int h = hex_value(static_cast<unsigned char>(in_[index_++]));
            if (h < 0) return error_here("invalid escape");
            value = value * 16 + static_cast<std::uint32_t>(h);
          }
          return std::nullopt;
        };
        std::uint32_t cp = 0;
        if (auto e = read_hex4(cp)) return e;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return error_here("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (index_ + 1 >= in_.size() || in_[index_] != '\\' || in_[index_ + 1] != 'u') {
            if (index_ >= in_.size()) return error_here("EOF while parsing a string");
            return error_here("unexpected end of hex escape");
          }
          index_ += 2;
          std::uint32_t low = 0;
          if (auto e = read_hex4(low)) return e;
          if (low < 0xDC00 || low > 0xDFFF) return error_here("lone leading surrogate in hex escape");
          // D83D followed by DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default: return error_here("invalid escape");
    }
    run_start = index_;
  }
}

// Walks the number grammar by hand, then converts the token. The cursor has to stand on the first
// byte, as white space is not skipped, and whatever follows the number is left for the next call.
std::optional<ReadError> Cursor::parse_number(Number& out) {
  const std::size_t start = index_;
  bool negative = false;
  if (peek() == '-') {
    negative = true;
    ++index_;
  }
  auto digit_at = [&](std::size_t i) { return i < in_.size() && in_[i] >= '0' && in_[i] <= '9'; };
  if (!digit_at(index_)) {
    if (index_ >= in_.size()) return error_here("EOF while parsing a value");
    return error_peek("invalid number");
  }
  if (in_[index_] == '0') {
    ++index_;
    if (digit_at(index_)) return error_peek("invalid number");
  } else {
    while (digit_at(index_)) ++index_;
  }
  // A point or an exponent makes the number a double even when its value is whole, as in 5.0 or
  // 5e0.
  bool is_float = false;
  if (index_ < in_.size() && in_[index_] == '.') {
    ++index_;
    if (!digit_at(index_)) {
      if (index_ >= in_.size()) return error_here("EOF while parsing a value");
      return error_peek("invalid number");
    }
    while (digit_at(index_)) ++index_;
    is_float = true;
  }
  if (index_ < in_.size() && (in_[index_] == 'e' || in_[index_] == 'E')) {
    ++index_;
    if (index_ < in_.size() && (in_[index_] == '+' || in_[index_] == '-')) ++index_;
    if (!digit_at(index_)) {
      if (index_ >= in_.size()) return error_here("EOF while parsing a value");
      return error_peek("invalid number");
    }
    while (digit_at(index_)) ++index_;
    is_float = true;
  }
  const std::string_view token = in_.substr(start, index_ - start);
  if (!is_float) {
    const std::string_view digits = negative ? token.substr(1) : token;
    std::uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    (void)ptr;
    // A magnitude above the uint64 range reports an error and falls through to the double
    // conversion, so 18446744073709551616 is read as a floating-point number.
    if (ec == std::errc()) {
      if (!negative) {
        out = magnitude;
        return std::nullopt;
      }
      // Negative zero and integers below the signed range count as floating-point numbers.
      if (magnitude != 0 && magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        // The magnitude 2^63 has no positive int64 counterpart to negate, so it is mapped to the
        // minimum directly; -5 takes the other branch.
        out = magnitude == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                  ? std::numeric_limits<std::int64_t>::min()
                  : -static_cast<std::int64_t>(magnitude);
        return std::nullopt;
      }
    }
  }
  // strtod needs a terminating zero, which a view into the input does not provide.
  const std::string owned(token);
  const double value = std::strtod(owned.c_str(), nullptr);
  if (!std::isfinite(value)) return error_here("number out of range");
  out = value;
  return std::nullopt;
}

std::optional<ReadError> Cursor::skip_value() {
  return skip_value_inner();
}

// Discards one value but parses it in full, so a broken string, an out-of-range number or too deep
// nesting inside it still fails. Repeated keys are not compared here.
std::optional<ReadError> Cursor::skip_value_inner() {
  auto c = peek_nonspace();
  if (!c) return error_peek("EOF while parsing a value");
  switch (*c) {
    case 'n': ++index_; return parse_ident("ull");
    case 't': ++index_; return parse_ident("rue");
    case 'f': ++index_; return parse_ident("alse");
    case '"': {
      std::string ignored;
      return parse_string(ignored);
    }
    case '[': {
      if (auto e = enter()) return e;
      ++index_;
      bool first = true;
      while (true) {
        bool has_next = false;
        if (auto e = has_next_element(first, has_next)) return e;
        if (!has_next) break;
        if (auto e = skip_value_inner()) return e;
      }
      leave();
      return end_array();
    }
    case '{': {
      if (auto e = enter()) return e;
      ++index_;
      bool first = true;
      while (true) {
        std::optional<std::string> key;
        if (auto e = next_key(first, key)) return e;
        // An absent key means the closing brace is next; the key "" still holds a value and goes
        // on.
        if (!key) break;
        if (auto e = parse_colon()) return e;
        if (auto e = skip_value_inner()) return e;
      }
      leave();
      return end_object();
    }
    default:
      if (*c == '-' || (*c >= '0' && *c <= '9')) {
        Number ignored;
        return parse_number(ignored);
      }
      return error_peek("expected value");
  }
}

// Consumes a scalar before building the message, so the position lies behind the token; a '[' or
// '{' is named but stays in place. A malformed scalar returns its own syntax error instead.
// Reading 5 where a string is due gives "invalid type: integer `5`, expected a string".
ReadError Cursor::invalid_type_here(std::string_view expected) {
  auto c = peek_nonspace();
  std::string found;
  if (!c) return error_peek("EOF while parsing a value");
  switch (*c) {
    case 'n':
      ++index_;
      if (auto e = parse_ident("ull")) return *e;
      found = "null";
      break;
    case 't':
      ++index_;
      if (auto e = parse_ident("rue")) return *e;
      found = "boolean `true`";
      break;
    case 'f':
      ++index_;
      if (auto e = parse_ident("alse")) return *e;
      found = "boolean `false`";
      break;
    case '"': {
      std::string text;
      if (auto e = parse_string(text)) return *e;
      found = describe_string(text);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (*c == '-' || (*c >= '0' && *c <= '9')) {
        Number number;
        if (auto e = parse_number(number)) return *e;
        found = describe_number(number);
        break;
      }
      return error_peek("expected value");
  }
  return error_here("invalid type: " + found + ", expected " + std::string(expected));
}

std::optional<ReadError> Cursor::end() {
  if (peek_nonspace()) return error_peek("trailing characters");
  return std::nullopt;
}

// The caller keeps first, one per object and starting as true. From the second key on a comma is
// required, while a comma before the first key is refused.
std::optional<ReadError> Cursor::next_key(bool& first, std::optional<std::string>& key) {
  key.reset();
  auto c = peek_nonspace();
  if (!c) return error_peek("EOF while parsing an object");
  if (*c == '}') return std::nullopt;
  if (*c == ',' && !first) {
    ++index_;
    c = peek_nonspace();
    if (!c) return error_peek("EOF while parsing a value");
  } else if (!first) {
    return error_peek("expected `,` or `}`");
  }
  first = false;
  if (*c == '"') {
    std::string name;
    if (auto e = parse_string(name)) return e;
    key = std::move(name);
    return std::nullopt;
  }
  if (*c == '}') return error_peek("trailing comma");
  return error_peek("key must be a string");
}

std::optional<ReadError> Cursor::parse_colon() {
  auto c = peek_nonspace();
  if (!c) return error_peek("EOF while parsing an object");
  if (*c != ':') return error_peek("expected `:`");
  ++index_;
  return std::nullopt;
}

std::optional<ReadError> Cursor::end_object() {
  auto c = peek_nonspace();
  if (!c) return error_peek("EOF while parsing an object");
  if (*c == '}') {
    ++index_;
    return std::nullopt;
  }
  if (*c == ',') return error_peek("trailing comma");
  return error_peek("trailing characters");
}

std::optional<ReadError> Cursor::has_next_element(bool& first, bool& has_next) {
  has_next = false;
  auto c = peek_nonspace();
  if (!c) return error_peek("EOF while parsing a list");
  if (*c == ']') return std::nullopt;
  if (*c == ',' && !first) {
    ++index_;
    c = peek_nonspace();
    // An end of input after the comma still sets has_next, and the element reader then reports it.
    if (c == ']') return error_peek("trailing comma");
  } else if (!first) {
    return error_peek("expected `,` or `]`");
  }
  first = false;
  has_next = true;
  return std::nullopt;
}

std::optional<ReadError> Cursor::end_array() {
  auto c = peek_nonspace();
  if (!c) return error_peek("EOF while parsing a list");
  if (*c == ']') {
    ++index_;
    return std::nullopt;
  }
  // More elements than the caller read: for a record of two fields, [1,2,3] ends here with
  // trailing characters and [1,2,] with a trailing comma.
  if (*c == ',') {
    ++index_;
    if (peek_nonspace() == ']') return error_peek("trailing comma");
    return error_peek("trailing characters");
  }
  return error_peek("trailing characters");
}

std::string describe_number(const Number& number) {
  if (const auto* u = std::get_if<std::uint64_t>(&number)) return "integer `" + std::to_string(*u) + "`";
  if (const auto* i = std::get_if<std::int64_t>(&number)) return "integer `" + std::to_string(*i) + "`";
  return "floating point `" + format_f64(std::get<double>(number)) + "`";
}

std::string describe_string(std::string_view text) {
  // Printed the way a debug representation of a string reads: quoted, with escapes.
  std::string out = "string \"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string to_text(const ReadError& error, Source source) {
  // For a parsed value, positions would refer to the temporary text made by read_parsed(), which
  // its caller has not seen.
  if (source == Source::kValue || !error.positioned) return error.message;
  return error.message + " at line " + std::to_string(error.line) + " column " + std::to_string(error.column);
}

}  // namespace skiff::json
