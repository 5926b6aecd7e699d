#pragma once

// Rules for identity fields that arrive from the network.

#include <cstddef>

namespace skiff::detail {

inline constexpr std::size_t kMaxPeerNameChars = 128;

}  // namespace skiff::detail
