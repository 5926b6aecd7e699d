#pragma once

#include <string>
#include <string_view>

namespace skiff {

inline constexpr const char* kFallbackDeviceName = "Skiffdrop Device";
inline constexpr const char* kLastResortComputerName = "Desktop Device";

// "android" when the text is exactly "android" ignoring ASCII case, otherwise "desktop".
std::string normalize_device_type(std::string_view kind);

// Trims Unicode white space; an empty result or "localhost" (any ASCII case) becomes
// "Skiffdrop Device".
std::string normalize_device_name(std::string_view name);

// The name a fresh installation gives the local device: the host name, else COMPUTERNAME,
// else HOSTNAME, else "Desktop Device", normalised.
std::string default_device_name();

}  // namespace skiff
