#pragma once

// The JSON core: a compact writer with the record conventions (declared key order, null for an
// absent value, the shortest 32-bit float form) and a strict streaming reader that tells
// integers from floats, refuses duplicate keys and trailing characters and reports where the
// reading stopped. Records are read through one table of fields per record (json_record.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace skiff::json {

// ---------------------------------------------------------------------------------------------
// Writing

// Shortest decimal form that reads back as the same float; whole numbers get ".0".
std::string format_f32(float value);
// The same rules for a double (the reader's words for a floating-point number).
std::string format_f64(double value);
// A JSON string literal (quotes included); invalid UTF-8 is written as U+FFFD.
std::string quote(std::string_view text);

class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);
  Writer& str(std::string_view text);
  Writer& boolean(bool value);
  Writer& u64(std::uint64_t value);
  Writer& i64(std::int64_t value);
  Writer& f32(float value);  // non-finite as null
  Writer& null();
  Writer& raw(std::string_view json_text);

  Writer& opt_str(const std::optional<std::string>& text);
  Writer& opt_u64(const std::optional<std::uint64_t>& value);
  Writer& opt_f32(const std::optional<float>& value);

  Writer& field(std::string_view name, std::string_view text) { return key(name).str(text); }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  std::vector<bool> first_;  // one flag per open container
  bool after_key_ = false;
};

// ---------------------------------------------------------------------------------------------
// Reading

// How a reading was started: from raw bytes (positions reported, extra array values are
// trailing characters) or from an already parsed value (no positions, extra array values are a
// wrong length).
enum class Source { kText, kValue };

struct ReadError {
  std::string message;
  bool positioned = false;
  std::size_t line = 0;
  std::size_t column = 0;
};

using Number = std::variant<std::uint64_t, std::int64_t, double>;

class Cursor {
 public:
  Cursor(std::string_view bytes, Source source) : in_(bytes), source_(source) {}

  Source source() const { return source_; }

  // Skips white space and returns the next byte without consuming it.
  std::optional<unsigned char> peek_nonspace();
  std::optional<unsigned char> peek() const;
  void eat() { ++index_; }

  ReadError error_here(std::string message) const;  // at the consumed position
  ReadError error_peek(std::string message) const;  // including the byte looked at
  // Gives an unpositioned error the consumed position.
  ReadError fix(ReadError error) const;

  // Scalars. Each consumes the token; a failure carries its position.
  std::optional<ReadError> parse_string(std::string& out);  // after the opening quote was peeked
  std::optional<ReadError> parse_number(Number& out);
  std::optional<ReadError> parse_ident(std::string_view rest);  // "ull" after 'n', ...
  std::optional<ReadError> skip_value();

  // The reader's words for the value that starts here, consuming it ("null", "boolean `true`",
  // "string \"x\"", "integer `5`", "floating point `2.5`", "sequence", "map"), as an
  // "invalid type" failure against `expected`.
  ReadError invalid_type_here(std::string_view expected);

  // After the top-level value: only white space may follow.
  std::optional<ReadError> end();

  // Object and array walking, in the manner of a pull parser.
  // After '{' was eaten: next key, none at '}' (not consumed).
  std::optional<ReadError> next_key(bool& first, std::optional<std::string>& key);
  std::optional<ReadError> parse_colon();
  std::optional<ReadError> end_object();
  // After '[' was eaten: whether another element follows (']' not consumed).
  std::optional<ReadError> has_next_element(bool& first, bool& has_next);
  std::optional<ReadError> end_array();

  std::optional<ReadError> enter();  // nesting depth guard
  void leave() { --depth_; }

 private:
  std::pair<std::size_t, std::size_t> position_of(std::size_t index) const;
  std::optional<ReadError> skip_value_inner();

  std::string_view in_;
  std::size_t index_ = 0;
  int depth_ = 0;
  Source source_;
};

std::string describe_number(const Number& number);
std::string describe_string(std::string_view text);
std::string to_text(const ReadError& error, Source source);

}  // namespace skiff::json
