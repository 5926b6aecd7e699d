/*
 * Fills a C++ record from JSON by finding each key, or position, in a table and calling the reader
 * stored there. field() ties a key to a member, whose type selects the read_value() overload.
 * read_record() looks at the first byte to choose the object or array walk, and nested records and
 * lists move the same cursor, so position and depth are shared. read_text() and read_parsed()
 * create that cursor, stop at the first error and return it as a failed Result.
 */
#pragma once

// Table-driven reading of records: one table of fields per record, shared by the object form
// (keys in any order, unknown keys skipped, duplicates refused, missing keys reported in
// declared order) and the array form (values by position).

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json.h"
#include "util/result.h"

namespace skiff::json {

// What an absent field means.
enum class Absent {
  kFail,          // required in both forms
  kDefault,       // keeps the record's default in both forms
  kNoneInObject,  // an optional value: absent in the object form, required in the array form
};

template <class T>
struct Field {
  std::string_view key;
  Absent absent;
  std::function<std::optional<ReadError>(Cursor&, T&)> read;
};

// The order of fields matters: it is the order of values in the array form and decides which of
// several missing keys is reported.
template <class T>
struct Record {
  std::string_view name;  // "struct X"
  std::vector<Field<T>> fields;
};

// ---------------------------------------------------------------------------------------------
// Value readers, one per field type.

std::optional<ReadError> read_value(Cursor& in, std::string& out);
std::optional<ReadError> read_value(Cursor& in, bool& out);
std::optional<ReadError> read_value(Cursor& in, std::uint16_t& out);
std::optional<ReadError> read_value(Cursor& in, std::uint64_t& out);
std::optional<ReadError> read_value(Cursor& in, std::int64_t& out);
std::optional<ReadError> read_value(Cursor& in, float& out);
std::optional<ReadError> read_value(Cursor& in, std::vector<std::uint64_t>& out);

// Reads into a fresh value and assigns it on success, so a failed read leaves out as it was.
template <class V>
std::optional<ReadError> read_value(Cursor& in, std::optional<V>& out) {
  if (in.peek_nonspace() == 'n') {
    in.eat();
    if (auto e = in.parse_ident("ull")) return e;
    out.reset();
    return std::nullopt;
  }
  V value{};
  if (auto e = read_value(in, value)) return e;
  out = std::move(value);
  return std::nullopt;
}

template <class T>
std::optional<ReadError> read_record(Cursor& in, const Record<T>& record, T& out);

// A JSON array whose elements are read one by one with `read_element(cursor, element)`.
template <class E, class ReadElement>
std::optional<ReadError> read_list(Cursor& in, std::vector<E>& out, ReadElement read_element) {
  if (in.peek_nonspace() != '[') return in.invalid_type_here("a sequence");
  if (auto e = in.enter()) return e;
  in.eat();
  // Earlier contents, such as defaults set by the caller, are replaced rather than extended.
  out.clear();
  bool first = true;
  std::optional<ReadError> failure;
  while (true) {
    bool has_next = false;
    if ((failure = in.has_next_element(first, has_next))) break;
    if (!has_next) break;
    E element{};
    if ((failure = read_element(in, element))) break;
    out.push_back(std::move(element));
  }
  // Runs after a failure too. end_array() may move the cursor, so an error without a position gets
  // the place reached afterwards; the earlier failure still wins over a failed close.
  in.leave();
  auto end_failure = in.end_array();
  if (failure) return in.fix(*failure);
  if (end_failure) return end_failure;
  return std::nullopt;
}

// A list of nested records.
template <class T>
std::optional<ReadError> read_record_list(Cursor& in, const Record<T>& record, std::vector<T>& out) {
  return read_list(in, out, [&record](Cursor& c, T& element) { return read_record(c, record, element); });
}

// With no explicit choice, a member that has has_value() and reset(), such as
// std::optional<std::string>, becomes kNoneInObject, and others, such as std::uint64_t, stay
// required.
template <class T, class M>
Field<T> field(std::string_view key, M T::*member, std::optional<Absent> absent = std::nullopt) {
  Absent how = absent.value_or(Absent::kFail);
  if constexpr (requires(M m) {
                  m.has_value();
                  m.reset();
                }) {
    if (!absent) how = Absent::kNoneInObject;
  }
  return Field<T>{key, how, [member](Cursor& in, T& out) { return read_value(in, out.*member); }};
}

// ---------------------------------------------------------------------------------------------

template <class T>
std::optional<ReadError> read_object_body(Cursor& in, const Record<T>& record, T& out) {
  std::vector<bool> seen(record.fields.size(), false);
  bool first = true;
  while (true) {
    std::optional<std::string> key;
    if (auto e = in.next_key(first, key)) return e;
    if (!key) break;
    std::size_t index = record.fields.size();
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
      if (record.fields[i].key == *key) {
        index = i;
        break;
      }
    }
    // Refused before the second value is read, so the first one stays. Repeats of unknown keys are
    // not tracked.
    if (index < record.fields.size() && seen[index]) {
      return ReadError{"duplicate field `" + *key + "`"};
    }
    if (auto e = in.parse_colon()) return e;
    if (index == record.fields.size()) {
      if (auto e = in.skip_value()) return e;
      continue;
    }
    seen[index] = true;
    if (auto e = record.fields[index].read(in, out)) return e;
  }
  // Checked once the whole object is read, since keys may come in any order. Missing fields with
  // the other two rules keep what out held before.
  for (std::size_t i = 0; i < record.fields.size(); ++i) {
    if (!seen[i] && record.fields[i].absent == Absent::kFail) {
      return ReadError{"missing field `" + std::string(record.fields[i].key) + "`"};
    }
  }
  return std::nullopt;
}

template <class T>
std::optional<ReadError> read_array_body(Cursor& in, const Record<T>& record, T& out) {
  bool first = true;
  for (std::size_t i = 0; i < record.fields.size(); ++i) {
    bool has_next = false;
    if (auto e = in.has_next_element(first, has_next)) return e;
    if (!has_next) {
      // For three fields and two values, the third is passed over if it has a default; otherwise
      // the message is "invalid length 2, expected struct X with 3 elements".
      if (record.fields[i].absent == Absent::kDefault) continue;
      return ReadError{"invalid length " + std::to_string(i) + ", expected " + std::string(record.name) + " with " +
                       std::to_string(record.fields.size()) + (record.fields.size() == 1 ? " element" : " elements")};
    }
    if (auto e = record.fields[i].read(in, out)) return e;
  }
  return std::nullopt;
}

template <class T>
std::optional<ReadError> read_record(Cursor& in, const Record<T>& record, T& out) {
  const auto c = in.peek_nonspace();
  if (!c) return in.error_peek("EOF while parsing a value");
  if (*c == '{') {
    if (auto e = in.enter()) return e;
    in.eat();
    auto failure = read_object_body(in, record, out);
    in.leave();
    auto end_failure = in.end_object();
    if (failure) return in.fix(*failure);
    if (end_failure) return end_failure;
    return std::nullopt;
  }
  if (*c == '[') {
    if (auto e = in.enter()) return e;
    in.eat();
    auto failure = read_array_body(in, record, out);
    in.leave();
    if (failure) {
      (void)in.end_array();
      return in.fix(*failure);
    }
    if (in.source() == Source::kValue) {
      // An already parsed array with values left over.
      bool first = false;
      bool has_next = false;
      std::size_t count = record.fields.size();
      // For [1,2,3] and two fields the count goes from 2 to 3 and the length is refused; with
      // kText the same input is left to end_array().
      while (!in.has_next_element(first, has_next) && has_next) {
        if (in.skip_value()) break;
        ++count;
      }
      if (count > record.fields.size()) {
        return ReadError{"invalid length " + std::to_string(count) + ", expected fewer elements in array"};
      }
    }
    if (auto e = in.end_array()) return e;
    return std::nullopt;
  }
  return in.invalid_type_here(record.name);
}

// Reads one record from the bytes of a body, a datagram or a header value.
template <class T>
Result<T> read_text(std::string_view bytes, const Record<T>& record, T initial = T{}) {
  // initial serves as both the defaults and the result, so an optional or defaulted field left out
  // of an object keeps the caller's value.
  Cursor in(bytes, Source::kText);
  if (auto e = read_record(in, record, initial)) return fail(to_text(*e, Source::kText));
  if (auto e = in.end()) return fail(to_text(*e, Source::kText));
  return initial;
}

// Reads one record from an already parsed value (its object keys come in byte order).
template <class T>
Result<T> read_parsed(const nlohmann::json& value, const Record<T>& record, T initial = T{}) {
  // The replace handler writes invalid UTF-8 as U+FFFD instead of throwing. text has to stay alive
  // while the cursor views it.
  const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  Cursor in(text, Source::kValue);
  // No end() call follows, as the dump holds exactly one value.
  if (auto e = read_record(in, record, initial)) return fail(to_text(*e, Source::kValue));
  return initial;
}

}  // namespace skiff::json
