#pragma once

// The update check: fetch the release manifest over HTTPS, believe it only when it is small,
// well formed and correctly signed, and say whether it names a newer version than this one.
// Nothing is downloaded or installed, stored or cached.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "util/result.h"

namespace skiff {

inline constexpr std::string_view kRunningVersion = SKIFF_VERSION;
inline constexpr std::string_view kReleaseManifestPath = "/releases/latest.json";
inline constexpr std::size_t kUpdateManifestLimit = 16384;

struct UpdateCheckResult {
  std::string current_version;
  std::string latest_version;
  std::string published_at;
  std::string download_page;
  bool update_available = false;

  bool operator==(const UpdateCheckResult&) const = default;
};

std::string update_check_result_to_json(const UpdateCheckResult& result);

// Where the manifest comes from and what it must carry. The built-in form holds the build's
// host, key and root certificates; tests point it at a local server with their own.
struct UpdateCheckConfig {
  std::string host;
  std::uint16_t port = 443;
  std::string public_key;     // standard base64 of the maker's Ed25519 key
  std::string download_page;  // the page a manifest must name, compared exactly
  std::string trust_anchors_pem;
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds request_timeout{10000};
};

UpdateCheckConfig built_in_update_check_config();

// Turns a fetched body into the answer: the size cap, the manifest reading with only white
// space after it, the manifest checks, then the comparison with the running version.
Result<UpdateCheckResult> update_check_result_from_body(std::string_view body, const UpdateCheckConfig& config);

// The body of the `check_for_updates` command.
boost::asio::awaitable<Result<UpdateCheckResult>> check_for_updates(UpdateCheckConfig config);
boost::asio::awaitable<Result<UpdateCheckResult>> check_for_updates();

// The same on a private event loop, for callers that are not coroutines.
Result<UpdateCheckResult> check_for_updates_blocking(UpdateCheckConfig config);

}  // namespace skiff
