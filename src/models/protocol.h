#pragma once

// Facts of the peer protocol that several modules use: one definition each.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace skiff {

// Every discovery datagram is sent to and received on this port; no transfer port may take it.
inline constexpr std::uint16_t kDiscoveryPort = 7890;
// The kind this program reports for itself.
inline constexpr const char* kLocalDeviceType = "desktop";
// The lowest transfer port a user may choose.
inline constexpr std::uint16_t kLowestTransferPort = 1024;

// The longest file name (in bytes) an announcement or a chunk's manifest may carry.
inline constexpr std::size_t kMaxAnnouncedFileNameBytes = 1024;

// Both ends of a file transfer report progress at most this often, and a transfer that has not
// ended shows at most this percentage, so that 100 always means done.
inline constexpr std::chrono::milliseconds kProgressReportInterval{320};
inline constexpr float kProgressCapBeforeDone = 99.4f;

// `done` of `size` bytes (size above 0) as a percentage for a transfer that has not ended.
inline float unfinished_progress_percent(std::uint64_t done, std::uint64_t size) {
  const float percent = static_cast<float>(done) / static_cast<float>(size) * 100.0f;
  return percent > kProgressCapBeforeDone ? kProgressCapBeforeDone : percent;
}

// Timestamps of the protocol and the database: whole Unix seconds (datagrams, health answers,
// devices' last sight) and Unix milliseconds (messages, manifests).
inline std::int64_t unix_seconds_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}
inline std::int64_t unix_millis_now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace skiff
