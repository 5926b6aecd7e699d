#pragma once

// Facts of the peer protocol that several modules use: one definition each.

#include <cstdint>

namespace skiff {

// Every discovery datagram is sent to and received on this port; no transfer port may take it.
inline constexpr std::uint16_t kDiscoveryPort = 7890;
// The kind this program reports for itself.
inline constexpr const char* kLocalDeviceType = "desktop";
// The lowest transfer port a user may choose.
inline constexpr std::uint16_t kLowestTransferPort = 1024;

}  // namespace skiff
