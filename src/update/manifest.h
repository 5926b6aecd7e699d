#pragma once

// The signed release manifest: its two records, the canonical bytes its Ed25519 signature
// covers, the checks a manifest must pass before it is believed, and version ordering.

#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace skiff {

inline constexpr std::uint32_t kUpdateManifestSchema = 1;
inline constexpr std::string_view kUpdateProduct = "skiffdrop";

struct UpdateManifestPayload {
  std::uint32_t schema = 0;
  std::string product;
  std::string version;
  std::string published_at;
  std::string download_page;

  bool operator==(const UpdateManifestPayload&) const = default;
};

struct SignedUpdateManifest {
  UpdateManifestPayload payload;
  std::string signature;  // standard base64 of the 64-byte signature

  bool operator==(const SignedUpdateManifest&) const = default;
};

// Reads one manifest object; only white space may follow it. Unknown keys are skipped at
// both levels; a missing, repeated or mistyped listed key fails with the reader's text.
Result<SignedUpdateManifest> signed_update_manifest_from_json(std::string_view bytes);
// The manifest as the maker publishes it: compact, payload written as its signed bytes.
std::string signed_update_manifest_to_json(const SignedUpdateManifest& manifest);

// The bytes the signature covers: the payload's parsed values written again as compact JSON
// with the keys in declared order.
Result<std::string> update_payload_bytes(const UpdateManifestPayload& payload);

// An Ed25519 verifying key made only from a valid point encoding.
class UpdateVerifyingKey {
 public:
  // RFC 8032 verification: S must be below the group order and the recomputed R must equal
  // the signature's first half byte for byte.
  bool verify(std::string_view message, const std::array<unsigned char, 64>& signature) const;
  const std::array<unsigned char, 32>& bytes() const { return bytes_; }

 private:
  friend Result<UpdateVerifyingKey> update_verifying_key(const std::array<unsigned char, 32>& bytes);
  std::array<unsigned char, 32> bytes_{};
  std::shared_ptr<void> key_;  // the library's key object
};

// Fails when the bytes do not encode a point of the curve.
Result<UpdateVerifyingKey> update_verifying_key(const std::array<unsigned char, 32>& bytes);

// Runs the identity, version, time, key and signature checks in that order and returns the
// first failure's text. `download_page` is the page the manifest must name.
Status verify_update_manifest(const SignedUpdateManifest& manifest, std::string_view public_key_base64,
                              std::string_view download_page);
// The same against the download page built into the program.
Status verify_update_manifest(const SignedUpdateManifest& manifest, std::string_view public_key_base64);

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;

  auto operator<=>(const Version&) const = default;
};

// "major.minor.patch", each part digits without a leading zero and below 2^64. Every part's
// form is checked before any is converted.
Result<Version> parse_version(std::string_view text);
Result<std::strong_ordering> compare_versions(std::string_view first, std::string_view second);

}  // namespace skiff
