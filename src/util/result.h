#pragma once

// The one result type of the back end: a value, or a failure carrying the system's own
// human-readable text. Nothing is thrown across module boundaries.

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace skiff {

struct Error {
  std::string text;
};

template <class T>
using Result = tl::expected<T, Error>;

using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(std::string text) {
  return tl::unexpected<Error>(Error{std::move(text)});
}

}  // namespace skiff
