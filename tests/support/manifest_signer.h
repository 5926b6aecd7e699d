#pragma once

// A throw-away Ed25519 key pair that signs release manifests the way the maker does.

#include <memory>
#include <string>
#include <string_view>

#include "update/manifest.h"

namespace skiff::test {

class TestSigner {
 public:
  TestSigner();
  const std::string& public_key_base64() const { return public_key_; }
  // Standard base64 of the signature over `message`.
  std::string sign(std::string_view message) const;
  // A manifest whose signature covers the payload's signed bytes.
  SignedUpdateManifest signed_manifest(const UpdateManifestPayload& payload) const;

 private:
  std::shared_ptr<void> key_;
  std::string public_key_;
};

}  // namespace skiff::test
