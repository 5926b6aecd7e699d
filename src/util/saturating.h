#pragma once

// Counts of bytes and lines that must never wrap: a sum past the largest value stays there.

#include <cstdint>
#include <limits>

namespace skiff {

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace skiff
