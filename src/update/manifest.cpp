/*
 * Reads a signed manifest from JSON, verifies its Ed25519 signature and compares version numbers.
 * The signature is not checked against the received text: the parsed payload is written again by
 * write_payload and those bytes are verified, so white space and key order in the input do not
 * matter, and unknown keys are not covered by the signature. Reading a manifest proves nothing
 * about its origin; verify_update_manifest has to succeed before its values are used. Version
 * parsing serves both that check and the later comparison.
 */
#include "update/manifest.h"

#include <vector>

#include <openssl/evp.h>

#include "update/build_config.h"
#include "update/detail/encoding.h"
#include "util/base64.h"
#include "util/decimal.h"
#include "util/json.h"
#include "util/json_record.h"
#include "util/text.h"

namespace skiff {

namespace {

using json::field;
using json::ReadError;

// Reads through the u64 reader and then narrows, leaving out untouched on failure. 4294967295 is
// accepted; 4294967296 is refused, where a bare cast would have turned it into 0.
std::optional<ReadError> read_u32(json::Cursor& in, std::uint32_t& out) {
  std::uint64_t wide = 0;
  if (auto e = json::read_value(in, wide)) {
    // The u64 reader names its own type; the schema is a u32.
    auto pos = e->message.rfind("expected u64");
    // 12 is the length of "expected u64". The search runs from the end, so the same words earlier
    // in the message stay as they are.
    if (pos != std::string::npos) e->message.replace(pos, 12, "expected u32");
    return e;
  }
  if (wide > 0xFFFFFFFFu) {
    return in.error_here("invalid value: integer `" + std::to_string(wide) + "`, expected u32");
  }
  out = static_cast<std::uint32_t>(wide);
  return std::nullopt;
}

// Built on first use and shared by all later calls. The schema has a hand-written entry so that it
// goes through read_u32 and its range check.
const json::Record<UpdateManifestPayload>& payload_record() {
  static const json::Record<UpdateManifestPayload> r{
      "struct UpdateManifestPayload",
      {json::Field<UpdateManifestPayload>{
           "schema", json::Absent::kFail,
           [](json::Cursor& in, UpdateManifestPayload& out) { return read_u32(in, out.schema); }},
       field("product", &UpdateManifestPayload::product), field("version", &UpdateManifestPayload::version),
       field("published_at", &UpdateManifestPayload::published_at),
       field("download_page", &UpdateManifestPayload::download_page)}};
  return r;
}

// Both records are JSON objects; the array form that other records allow is refused here.
template <class T>
std::optional<ReadError> read_object(json::Cursor& in, const json::Record<T>& record, T& out) {
  // Only a character that is present and not '{' is refused here. With nothing left to read, c is
  // empty and read_record reports the failure.
  const auto c = in.peek_nonspace();
  if (c && *c != '{') return in.invalid_type_here(record.name);
  return json::read_record(in, record, out);
}

// The payload entry goes through read_object again, so the array form is refused for the inner
// record as well as the outer one.
const json::Record<SignedUpdateManifest>& update_manifest_record() {
  static const json::Record<SignedUpdateManifest> r{
      "struct SignedUpdateManifest",
      {json::Field<SignedUpdateManifest>{
           "payload", json::Absent::kFail,
           [](json::Cursor& in, SignedUpdateManifest& out) { return read_object(in, payload_record(), out.payload); }},
       field("signature", &SignedUpdateManifest::signature)}};
  return r;
}

// The order and form of these keys are part of the signature format. Renaming, moving or adding a
// key changes the signed bytes, and signatures made over the old form stop verifying.
void write_payload(json::Writer& w, const UpdateManifestPayload& payload) {
  w.begin_object()
      .key("schema")
      .u64(payload.schema)
      .field("product", payload.product)
      .field("version", payload.version)
      .field("published_at", payload.published_at)
      .field("download_page", payload.download_page)
      .end_object();
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
// Frees the digest context on every way out of verify.
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Needs at least N bytes in the string, because the loop does not check; the callers compare the
// size with 32 or 64 first.
template <std::size_t N>
std::array<unsigned char, N> to_array(const std::string& bytes) {
  std::array<unsigned char, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<unsigned char>(bytes[i]);
  return out;
}

// Checks the form only, not the size of the number: "0" and "10" pass, while "", "01", "+1" and
// "1a" fail.
bool is_version_part(std::string_view part) {
  if (part.empty()) return false;
  if (part.size() > 1 && part.front() == '0') return false;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

Result<SignedUpdateManifest> signed_update_manifest_from_json(std::string_view bytes) {
  json::Cursor in(bytes, json::Source::kText);
  SignedUpdateManifest manifest;
  if (auto e = read_object(in, update_manifest_record(), manifest)) return fail(json::to_text(*e, json::Source::kText));
  // Without this, a second value after the closing brace would go unnoticed.
  if (auto e = in.end()) return fail(json::to_text(*e, json::Source::kText));
  return manifest;
}

std::string signed_update_manifest_to_json(const SignedUpdateManifest& manifest) {
  json::Writer w;
  w.begin_object().key("payload");
  write_payload(w, manifest.payload);
  w.field("signature", manifest.signature).end_object();
  return w.take();
}

// Gives one line of the form {"schema":1,"product":"skiffdrop","version":"1.2.3",...}, the same
// text that signed_update_manifest_to_json places under "payload".
Result<std::string> update_payload_bytes(const UpdateManifestPayload& payload) {
  // Parsed strings are valid UTF-8, so the writer reproduces them exactly; anything else
  // could not have come from a manifest and is refused rather than silently replaced.
  for (const std::string* text : {&payload.product, &payload.version, &payload.published_at, &payload.download_page}) {
    if (!is_valid_utf8(*text)) return fail("update manifest payload holds text that is not UTF-8");
  }
  json::Writer w;
  write_payload(w, payload);
  return w.take();
}

bool UpdateVerifyingKey::verify(std::string_view message, const std::array<unsigned char, 64>& signature) const {
  auto* key = static_cast<EVP_PKEY*>(key_.get());
  // A default-constructed key holds no key object and verifies nothing.
  if (key == nullptr) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL refuses a
  // separate digest for it.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) return false;
  // The call returns 1 for a match, 0 for a mismatch and possibly a negative value for other
  // errors. Comparing with 1 matters: a plain truth test would take a negative result as a match.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

Result<UpdateVerifyingKey> update_verifying_key(const std::array<unsigned char, 32>& bytes) {
  // The library takes any 32 bytes as a raw key; whether they are a point is checked here.
  if (!detail::is_ed25519_point_encoding(bytes)) return fail("bytes are not an Ed25519 point encoding");
  EVP_PKEY* raw = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes.data(), bytes.size());
  if (raw == nullptr) return fail("bytes are not an Ed25519 point encoding");
  UpdateVerifyingKey key;
  key.bytes_ = bytes;
  // The shared pointer owns the key object from here on. Copies of an UpdateVerifyingKey share it,
  // and the last one frees it through this deleter, which restores the type the void pointer
  // hides.
  key.key_ = std::shared_ptr<void>(raw, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
  return key;
}

Status verify_update_manifest(const SignedUpdateManifest& manifest, std::string_view public_key_base64,
                              std::string_view download_page) {
  const UpdateManifestPayload& payload = manifest.payload;
  // Exact comparisons with no normalising: a download page that differs by a trailing slash is
  // refused. They come before the signature check, so this failure says nothing about whether the
  // signature is good.
  if (payload.schema != kUpdateManifestSchema || payload.product != kUpdateProduct ||
      payload.download_page != download_page) {
    return fail("update manifest identity is invalid");
  }
  // Only the form matters here; the parsed numbers are dropped and compare_versions parses the
  // text again.
  if (auto version = parse_version(payload.version); !version) return fail(version.error().text);
  if (!detail::is_rfc3339_date_time(payload.published_at)) return fail("update manifest publish time is invalid");

  // White space around the key text, such as a final newline, is dropped before decoding.
  const auto key_bytes = base64_decode(trim_unicode_whitespace(public_key_base64), Base64::kStandard);
  if (!key_bytes) return fail("update public key is invalid");
  // Has to come before to_array, which reads 32 bytes without checking.
  if (key_bytes->size() != 32) return fail("update public key length is invalid");
  auto key = update_verifying_key(to_array<32>(*key_bytes));
  if (!key) return fail("update public key is invalid");

  const auto signature = base64_decode(trim_unicode_whitespace(manifest.signature), Base64::kStandard);
  if (!signature) return fail("update manifest signature is invalid");
  // The same guard for the 64 bytes that to_array reads below.
  if (signature->size() != 64) return fail("update manifest signature length is invalid");

  // Rebuilds the signed bytes from the very values the caller will go on to use, so what is
  // verified and what is used cannot differ.
  auto signed_bytes = update_payload_bytes(payload);
  if (!signed_bytes) return fail("update manifest cannot be verified");

  if (!key->verify(*signed_bytes, to_array<64>(*signature))) {
    return fail("update manifest signature verification failed");
  }
  return {};
}

Status verify_update_manifest(const SignedUpdateManifest& manifest, std::string_view public_key_base64) {
  return verify_update_manifest(manifest, public_key_base64, build::kUpdateDownloadPage);
}

Result<Version> parse_version(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    // For "1.2." start becomes 4, the length of the text. The next search finds no dot and substr
    // yields an empty third part, which is_version_part refuses.
    start = dot + 1;
  }
  if (parts.size() != 3) return fail("version must use major.minor.patch");
  for (std::string_view part : parts) {
    if (!is_version_part(part)) return fail("version must use major.minor.patch");
  }
  std::uint64_t numbers[3] = {};
  for (std::size_t i = 0; i < 3; ++i) {
    // The parts are known to be plain digits here, so what remains to fail is the range:
    // 18446744073709551616 is one above the largest 64-bit value.
    auto number = parse_decimal<std::uint64_t>(parts[i], {.plus_sign = false});
    if (!number) return fail("version is invalid");
    numbers[i] = *number;
  }
  return Version{numbers[0], numbers[1], numbers[2]};
}

// Compares numbers, not text, with major first, then minor, then patch: 1.10.0 is above 1.9.0,
// though as strings it would sort below. If both texts are bad, the error of the first is
// returned.
Result<std::strong_ordering> compare_versions(std::string_view first, std::string_view second) {
  auto a = parse_version(first);
  if (!a) return fail(a.error().text);
  auto b = parse_version(second);
  if (!b) return fail(b.error().text);
  return *a <=> *b;
}

}  // namespace skiff
