#pragma once

// The rule for ids that a peer supplies (device, message and file ids): the discovery side and
// the transfer side check them alike.

#include <cstddef>
#include <string_view>

namespace skiff {

inline constexpr std::size_t kMaxTransferIdBytes = 128;

// What a peer hears when the sender id of its request is absent or breaks the rule.
inline constexpr const char* kMissingSenderDeviceId = "Missing sender device id";
inline constexpr const char* kInvalidSenderDeviceId = "Invalid sender device id";

// 1 to `max_bytes` bytes, each an ASCII letter, digit, '_' or '-'.
bool is_valid_transfer_id(std::string_view text, std::size_t max_bytes = kMaxTransferIdBytes);

}  // namespace skiff
