// The update check's readers, chosen by the first byte:
//  0. the signed manifest (envelope and payload). A manifest that reads survives the maker's
//     writer; it is checked against the built-in key (never believed: nobody here holds that
//     key), then signed again with a throw-away key, and must then be believed exactly when
//     its identity, version and time are valid;
//  1. standard base64: what decodes encodes back to the same text (one spelling);
//  2. versions: a version that parses is written back as the same text;
//  3. RFC 3339 date-times and Ed25519 point encodings (no crash; a point is a key).
#include <array>
#include <string>

#include "fuzz_support.h"
#include "update/build_config.h"
#include "update/detail/encoding.h"
#include "update/manifest.h"
#include "support/manifest_signer.h"
#include "util/base64.h"

namespace {

constexpr std::string_view kPage = "https://example.test/download";

void check_manifest(std::string_view bytes) {
  using namespace skiff;
  static const test::TestSigner signer;
  Result<SignedUpdateManifest> manifest = signed_update_manifest_from_json(bytes);
  if (!manifest) {
    SKIFF_FUZZ_CHECK(!manifest.error().text.empty());
    return;
  }
  Result<SignedUpdateManifest> again = signed_update_manifest_from_json(signed_update_manifest_to_json(*manifest));
  SKIFF_FUZZ_CHECK(again.has_value() && *again == *manifest);
  SKIFF_FUZZ_CHECK(!verify_update_manifest(*manifest, build::kUpdatePublicKey).has_value());

  UpdateManifestPayload payload = manifest->payload;
  payload.download_page = std::string(kPage);
  const SignedUpdateManifest resigned = signer.signed_manifest(payload);
  const bool sound = payload.schema == kUpdateManifestSchema && payload.product == kUpdateProduct &&
                     parse_version(payload.version).has_value() && detail::is_rfc3339_date_time(payload.published_at);
  SKIFF_FUZZ_CHECK(verify_update_manifest(resigned, signer.public_key_base64(), kPage).has_value() == sound);
  // A signature over other bytes is refused.
  SignedUpdateManifest forged = resigned;
  forged.payload.version += ".0";
  SKIFF_FUZZ_CHECK(!verify_update_manifest(forged, signer.public_key_base64(), kPage).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace skiff;
  std::string_view bytes = fuzz::as_text(data, size);
  switch (fuzz::take_choice(bytes, 4)) {
    case 0: check_manifest(bytes); break;
    case 1:
      if (auto decoded = base64_decode(bytes, Base64::kStandard)) {
        SKIFF_FUZZ_CHECK(base64_encode(*decoded, Base64::kStandard) == bytes);
      }
      break;
    case 2:
      if (auto version = parse_version(bytes)) {
        SKIFF_FUZZ_CHECK(std::to_string(version->major) + "." + std::to_string(version->minor) + "." +
                             std::to_string(version->patch) ==
                         bytes);
        SKIFF_FUZZ_CHECK(compare_versions(bytes, bytes).value() == std::strong_ordering::equal);
      }
      break;
    default: {
      (void)detail::is_rfc3339_date_time(bytes);
      std::array<unsigned char, 32> point{};
      for (std::size_t i = 0; i < point.size() && i < bytes.size(); ++i) point[i] = static_cast<unsigned char>(bytes[i]);
      const bool on_curve = detail::is_ed25519_point_encoding(point);
      SKIFF_FUZZ_CHECK(update_verifying_key(point).has_value() == on_curve);
      break;
    }
  }
  return 0;
}
