/*
 * Generates a fresh Ed25519 key pair in memory and signs bytes or whole update manifests with it.
 * The constructor makes the key and exports its public half once; signed_manifest() encodes the
 * payload and passes those bytes through sign(). OpenSSL and encoding failures are thrown as
 * std::runtime_error.
 */
#include "support/manifest_signer.h"

#include <stdexcept>
#include <vector>

#include <openssl/evp.h>

#include "update/detail/encoding.h"
#include "util/base64.h"

namespace skiff::test {

TestSigner::TestSigner() {
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (raw == nullptr) throw std::runtime_error("Ed25519 key generation failed");
  // The deleter is bound here because the member is a shared_ptr<void>. Copies of a signer share
  // this one key, and it is freed even if the export below throws.
  key_ = std::shared_ptr<void>(raw, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
  unsigned char public_bytes[32];
  std::size_t size = sizeof public_bytes;
  if (EVP_PKEY_get_raw_public_key(raw, public_bytes, &size) != 1 || size != 32) {
    throw std::runtime_error("Ed25519 public key export failed");
  }
  public_key_ = base64_encode(std::string_view(reinterpret_cast<const char*>(public_bytes), 32), Base64::kStandard);
}

std::string TestSigner::sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::vector<unsigned char> signature(64);
  std::size_t size = signature.size();
  // Ed25519 hashes internally, so the digest argument stays null and the whole message goes into
  // one EVP_DigestSign call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_.get())) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &size, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    throw std::runtime_error("Ed25519 signing failed");
  }
  return base64_encode(std::string_view(reinterpret_cast<const char*>(signature.data()), size), Base64::kStandard);
}

SignedUpdateManifest TestSigner::signed_manifest(const UpdateManifestPayload& payload) const {
  auto bytes = update_payload_bytes(payload);
  if (!bytes) throw std::runtime_error(bytes.error().text);
  return SignedUpdateManifest{payload, sign(*bytes)};
}

}  // namespace skiff::test
