#pragma once

// The one result type of the back end: a value, or a failure carrying the system's own
// human-readable text. Nothing is thrown across module boundaries.

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace skiff {

// What kind of failure an error is, for code that acts on it (a route's answer, a job's end);
// the text stays what people read. A text passed on unchanged keeps its kind.
enum class ErrorKind {
  kOther,
  kNotFound,
  kPaused,
  kCanceled,
  kConflict,
  kBadRequest,
  kStorage,
  kIo,
  kTimedOut,
  kForbidden,
};

struct Error {
  Error() = default;
  explicit Error(std::string text_value, ErrorKind kind_value = ErrorKind::kOther, std::string cause_value = {})
      : text(std::move(text_value)), kind(kind_value), cause(std::move(cause_value)) {}

  std::string text;
  ErrorKind kind = ErrorKind::kOther;
  // What failed underneath, in the system's own words ("Address already in use (os error 98)"),
  // or empty. It is never part of `text`: answers to peers, texts shown to the user and
  // comparisons take `text` alone, while start-up and log lines show both (`text_with_cause`).
  std::string cause;
};

template <class T>
using Result = tl::expected<T, Error>;

using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(std::string text, ErrorKind kind = ErrorKind::kOther) {
  return tl::unexpected<Error>(Error{std::move(text), kind});
}

inline tl::unexpected<Error> fail_with_cause(std::string text, std::string cause, ErrorKind kind = ErrorKind::kOther) {
  return tl::unexpected<Error>(Error{std::move(text), kind, std::move(cause)});
}

// The text, then ": " and the cause when it has one.
inline std::string text_with_cause(const Error& error) {
  return error.cause.empty() ? error.text : error.text + ": " + error.cause;
}

// Passes a failure on with its text, kind and cause.
inline tl::unexpected<Error> fail(Error error) {
  return tl::unexpected<Error>(std::move(error));
}

}  // namespace skiff
