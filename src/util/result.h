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
  std::string text;
  ErrorKind kind = ErrorKind::kOther;
};

template <class T>
using Result = tl::expected<T, Error>;

using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(std::string text, ErrorKind kind = ErrorKind::kOther) {
  return tl::unexpected<Error>(Error{std::move(text), kind});
}

// Passes a failure on with its text and kind.
inline tl::unexpected<Error> fail(Error error) {
  return tl::unexpected<Error>(std::move(error));
}

}  // namespace skiff
