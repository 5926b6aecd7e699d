/*
 * Brings device types and names from peers or the system into a fixed form. default_device_name
 * gathers the system's answers, and choose_device_name picks one without asking the system itself,
 * then passes it through normalize_device_name, so the result is never empty.
 */
#include "models/device_rules.h"

#include <cstdlib>

#include "models/detail/device_name.h"
#include "platform/folders.h"
#include "util/text.h"

namespace skiff {

std::string normalize_device_type(std::string_view kind) {
  return equals_ignore_ascii_case(kind, "android") ? "android" : "desktop";
}

std::string normalize_device_name(std::string_view name) {
  const std::string_view trimmed = trim_unicode_whitespace(name);
  // Compares after trimming, so " LocalHost " is replaced too.
  if (trimmed.empty() || equals_ignore_ascii_case(trimmed, "localhost")) return kFallbackDeviceName;
  return std::string(trimmed);
}

namespace detail {

std::string choose_device_name(const std::optional<std::string>& host, const char* computername, const char* hostname) {
  std::string fallback = kLastResortComputerName;
  // A variable set to a valid value is taken as it is, even when empty; the search stops there.
  if (computername != nullptr && is_valid_utf8(computername)) {
    fallback = computername;
  } else if (hostname != nullptr && is_valid_utf8(hostname)) {
    fallback = hostname;
  }
  std::string host_text = host.value_or("");
  // A host name with broken UTF-8 is repaired, whereas a variable with broken UTF-8 is skipped.
  if (!is_valid_utf8(host_text)) host_text = utf8_lossy(host_text);
  const bool host_usable =
      !trim_unicode_whitespace(host_text).empty() && !equals_ignore_ascii_case(host_text, "localhost");
  // With no usable host and COMPUTERNAME set but empty, the empty text is normalised to
  // kFallbackDeviceName, not to kLastResortComputerName.
  return normalize_device_name(host_usable ? host_text : fallback);
}

}  // namespace detail

std::string default_device_name() {
  return detail::choose_device_name(platform::host_name(), std::getenv("COMPUTERNAME"), std::getenv("HOSTNAME"));
}

}  // namespace skiff
