/*
 * Tests the update manifest from its smallest parts up to the whole check: version parsing, strict
 * base64 and date decoding, Ed25519 keys and signatures, the canonical bytes that get signed, the
 * JSON reading, and finally verify_update_manifest(). The tables pair an input with its expected
 * result, and where a row holds an error text, an empty one means acceptance. The verification
 * tests sign good_payload() with a TestSigner and then change the manifest, the key or the JSON
 * spelling around it. Since several things can be wrong at once, the tables also fix which error
 * is reported first.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

#include "support/manifest_signer.h"
#include "update/build_config.h"
#include "update/detail/encoding.h"
#include "update/manifest.h"
#include "util/base64.h"

namespace skiff {
namespace {

// Passed to verify_update_manifest() as the expected page and used in good_payload(), so the table
// tests do not depend on the page built into the program.
constexpr std::string_view kPage = "https://updates.test/download";

// Turns two hex digits at a time into one byte: "af82" gives 0xAF and 0x82. The bound i + 1 < size
// keeps empty input from wrapping below zero and leaves out a last odd digit. A pair that does not
// start with a hex digit makes std::stoi throw.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Copies into a fixed array without judging the length: shorter input is filled up with zeros and
// longer input is cut at N. A mistyped vector therefore shows up as a failing check later, not
// here.
template <std::size_t N>
std::array<unsigned char, N> to_array(const std::string& bytes) {
  std::array<unsigned char, N> out{};
  for (std::size_t i = 0; i < N && i < bytes.size(); ++i) out[i] = static_cast<unsigned char>(bytes[i]);
  return out;
}

// Standard alphabet with padding, the spelling that the strict decoder accepts.
std::string b64(const std::string& bytes) {
  return base64_encode(bytes, Base64::kStandard);
}

// The values follow the member order schema, product, version, published_at, download_page. The
// literal JSON texts in the tests below repeat these values, so a change here has to be made there
// as well.
UpdateManifestPayload good_payload() {
  return UpdateManifestPayload{1, "skiffdrop", "1.2.0", "2024-05-01T12:00:00Z", std::string(kPage)};
}

// ---------------------------------------------------------------------------------------------
// Versions

TEST(ParseVersion, AcceptsAndRefusesByForm) {
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: accepted
  };
  // Two errors are told apart: text that is not three plain decimal parts, and a well-formed part
  // that does not fit 64 bits. 18446744073709551615 is the largest that fits, and one more is
  // "version is invalid".
  const Case cases[] = {
      {"1.1.2", ""},
      {"0.0.0", ""},
      {"18446744073709551615.0.0", ""},
      {"01.2.3", "version must use major.minor.patch"},
      {"1.2", "version must use major.minor.patch"},
      {"1.2.3.4", "version must use major.minor.patch"},
      {"1.2.3-beta", "version must use major.minor.patch"},
      {"v1.2.3", "version must use major.minor.patch"},
      {" 1.2.3", "version must use major.minor.patch"},
      {"1.2.3 ", "version must use major.minor.patch"},
      {"1..3", "version must use major.minor.patch"},
      {"", "version must use major.minor.patch"},
      {"+1.2.3", "version must use major.minor.patch"},
      {"1.2.\xd9\xa3", "version must use major.minor.patch"},  // an Arabic-Indic digit
      {"18446744073709551616.0.0", "version is invalid"},
      {"1.0.99999999999999999999", "version is invalid"},
      // The form of every part is checked before any part is converted.
      {"1.2a.99999999999999999999", "version must use major.minor.patch"},
      {"99999999999999999999.2.x", "version must use major.minor.patch"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_version(c.text);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a version that parsed.
      EXPECT_TRUE(parsed.has_value()) << "'" << c.text << "': " << parsed.error().text;
    } else {
      // ASSERT leaves the test here, because the next line reads an error that an accepted version
      // does not have.
      ASSERT_FALSE(parsed.has_value()) << "'" << c.text << "'";
      EXPECT_EQ(parsed.error().text, c.error) << "'" << c.text << "'";
    }
  }
  // Three different numbers show that each part lands in its own member and that the largest value
  // survives the conversion.
  EXPECT_EQ(*parse_version("18446744073709551615.7.0"), (Version{18446744073709551615ull, 7, 0}));
}

TEST(CompareVersions, NumericPerPartAndErrorsInOrder) {
  // Compared as text, 1.10.0 would sort before 1.9.9, since '1' is less than '9'; as numbers, 10
  // is greater than 9.
  EXPECT_EQ(*compare_versions("1.10.0", "1.9.9"), std::strong_ordering::greater);
  EXPECT_EQ(*compare_versions("1.1.2", "1.1.2"), std::strong_ordering::equal);
  EXPECT_EQ(*compare_versions("0.9.10", "1.0.0"), std::strong_ordering::less);
  EXPECT_EQ(*compare_versions("1.1.3", "1.1.2"), std::strong_ordering::greater);
  EXPECT_EQ(*compare_versions("2.0.0", "1.99.99"), std::strong_ordering::greater);
  // Both sides are bad here and the left one answers with its form error. With the sides swapped,
  // the next line expects the overflow of the left side, so the left version is parsed completely
  // before the right one is looked at.
  EXPECT_EQ(compare_versions("1.2", "99999999999999999999.0.0").error().text, "version must use major.minor.patch");
  EXPECT_EQ(compare_versions("99999999999999999999.0.0", "1.2").error().text, "version is invalid");
  EXPECT_EQ(compare_versions("1.2.3", "1.2").error().text, "version must use major.minor.patch");
}

// ---------------------------------------------------------------------------------------------
// Strict decoders

TEST(Base64Standard, DecodesOnlyTheOneSpelling) {
  struct Case {
    std::string_view text;
    std::optional<std::string> bytes;
  };
  // The stray-bit rows are about leftover bits. "Zg==" is 011001 100000: eight bits make 'f' and
  // the last four are zero. "Zh==" ends in 100001, so it would give the same 'f' with 0001 left
  // over, a second spelling of one byte, and is refused.
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"+/+/", "\xfb\xff\xbf"},
      {"Zg", std::nullopt},        // padding required
      {"Zg=", std::nullopt},       // padding short
      {"Zg===", std::nullopt},     // padding too long
      {"Zm9v====", std::nullopt},  // padding where none is needed
      {"Z===", std::nullopt},      // a lone character cannot make a byte
      {"Zh==", std::nullopt},      // stray bits in the last character
      {"Zm9=", std::nullopt},      // stray bits in the last character
      {"Zg==Zg==", std::nullopt},  // padding inside
      {"=Zg=", std::nullopt},
      {"Zm-v", std::nullopt},  // URL-safe alphabet
      {"Zm_v", std::nullopt},
      {"Zm9 v", std::nullopt},
      {"Zm9v\n", std::nullopt},
  };
  for (const auto& c : cases) {
    // The comparison is between optionals, so empty text, which decodes to an empty string, is not
    // confused with a refusal.
    EXPECT_EQ(base64_decode(c.text, Base64::kStandard), c.bytes) << "'" << c.text << "'";
  }
  // Lengths 0 to 69 cover each of the three padding forms many times over.
  for (std::size_t n = 0; n < 70; ++n) {
    std::string bytes;
    // The cast keeps the low eight bits, so the pattern also yields bytes above 127: i = 6 gives
    // 233, and i = 7 gives 270, stored as 14.
    for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(i * 37 + 11));
    EXPECT_EQ(base64_decode(b64(bytes), Base64::kStandard), bytes) << n;
  }
}

TEST(Rfc3339, FullDateTimeWithOffsetOnly) {
  // Among the accepted forms are second 60, lower-case t and z, year 0000 and an offset of 23:59.
  // 2000 is a leap year because 400 divides it, while 1900 in the other list is not.
  const std::string_view valid[] = {
      "2024-05-01T12:00:00Z",      "2024-05-01T12:00:00.5Z",    "2024-05-01T12:00:00.123456789+08:00",
      "2024-02-29T23:59:59-00:30", "2023-12-31T23:59:60Z",      "2024-05-01t12:00:00z",
      "0000-01-01T00:00:00Z",      "2000-02-29T00:00:00+23:59",
  };
  const std::string_view invalid[] = {
      "2024-02-30T00:00:00Z",  // no such day
      "2023-02-29T00:00:00Z",  // not a leap year
      "1900-02-29T00:00:00Z",  // century, not a leap year
      "2024-05-01",            // date without a time
      "2024-05-01T12:00:00",   // no offset
      "2024-05-01T12:00Z",     // no seconds
      "2024-05-01T24:00:00Z",
      "2024-05-01T12:60:00Z",
      "2024-05-01T12:00:61Z",
      "2024-13-01T12:00:00Z",
      "2024-00-10T12:00:00Z",
      "2024-05-00T12:00:00Z",
      "2024-05-01T12:00:00.Z",
      "2024-05-01T12:00:00+0800",
      "2024-05-01T12:00:00+24:00",
      "2024-05-01T12:00:00+08:60",
      "2024-05-01T12:00:00Z ",
      " 2024-05-01T12:00:00Z",
      "2024-5-01T12:00:00Z",
      "24-05-01T12:00:00Z",
      "2024-05-01X12:00:00Z",
      "2024-05-01T12:00:00ZZ",
      "",
  };
  for (auto text : valid) EXPECT_TRUE(detail::is_rfc3339_date_time(text)) << text;
  for (auto text : invalid) EXPECT_FALSE(detail::is_rfc3339_date_time(text)) << text;
}

// Public keys of the RFC 8032 test vectors and hand-made encodings around the edge cases.
TEST(UpdateVerifyingKey, AcceptsOnlyCurvePointEncodings) {
  // Builds the encoding of a small y: the number is little-endian, so it sits in byte 0, and the
  // top bit of byte 31 carries the sign of x.
  auto y_bytes = [](unsigned char low, bool sign) {
    std::array<unsigned char, 32> out{};
    out[0] = low;
    if (sign) out[31] |= 0x80;
    return out;
  };
  // p = 2^255 - 19 and p + 1, little-endian: non-canonical spellings of y = 0 and y = 1.
  std::array<unsigned char, 32> p{};
  // 2^255 - 1 is all 0xFF bytes with 0x7F at the end. Taking 18 from the lowest byte gives 0xED
  // and so p.
  p.fill(0xFF);
  p[0] = 0xED;
  p[31] = 0x7F;
  std::array<unsigned char, 32> p_plus_one = p;
  p_plus_one[0] = 0xEE;
  std::array<unsigned char, 32> all_ones{};
  // Without the sign bit this is 2^255 - 1, which is p + 18 and so again not a reduced y.
  all_ones.fill(0xFF);

  struct Case {
    const char* name;
    std::array<unsigned char, 32> bytes;
    bool valid;
  };
  // y = 1 gives x = 0, and zero has no negative, so the same y with the sign bit set is refused.
  // For y = 2 and y = 7 the curve equation asks for the square root of a number that has none.
  const Case cases[] = {
      {"vector 1 key", to_array<32>(from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")),
       true},
      {"vector 2 key", to_array<32>(from_hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c")),
       true},
      {"vector 3 key", to_array<32>(from_hex("fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025")),
       true},
      {"y = 1, the neutral point", y_bytes(1, false), true},
      {"y = 0, a point of order 4", y_bytes(0, false), true},
      {"y = 2, no x exists", y_bytes(2, false), false},
      {"y = 7, no x exists", y_bytes(7, false), false},
      {"y = 1 with the sign of x = 0 set", y_bytes(1, true), false},
      {"y = p", p, false},
      {"y = p + 1", p_plus_one, false},
      {"all bits set", all_ones, false},
  };
  for (const auto& c : cases) {
    auto key = update_verifying_key(c.bytes);
    EXPECT_EQ(key.has_value(), c.valid) << c.name;
    if (key) {
      // The key must hand back exactly the bytes it was made from.
      EXPECT_EQ(key->bytes(), c.bytes) << c.name;
    }
  }
}

TEST(UpdateVerifyingKey, Rfc8032TestVectors) {
  struct Vector {
    const char* name;
    const char* public_key;
    const char* message;
    const char* signature;
  };
  const Vector vectors[] = {
      {"TEST 1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
       "24655141438e7a100b"},
      {"TEST 2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
       "eeb00d291612bb0c00"},
      {"TEST 3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed2"
       "8dc027beceea1ec40a"},
  };
  // The group order L, little-endian.
  const std::string order = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  // Each vector must verify as published, and then fail after one small change to R, to S, to the
  // message, or to the way S is written.
  for (const auto& v : vectors) {
    auto key = update_verifying_key(to_array<32>(from_hex(v.public_key)));
    ASSERT_TRUE(key.has_value()) << v.name;
    const std::string message = from_hex(v.message);
    const auto signature = to_array<64>(from_hex(v.signature));
    EXPECT_TRUE(key->verify(message, signature)) << v.name;

    auto flipped = signature;
    // A signature is 32 bytes of R followed by 32 bytes of S, so index 10 lies in R and index 40
    // below is byte 8 of S.
    flipped[10] ^= 0x01;  // inside R
    EXPECT_FALSE(key->verify(message, flipped)) << v.name;
    flipped = signature;
    flipped[40] ^= 0x01;  // inside S
    EXPECT_FALSE(key->verify(message, flipped)) << v.name;
    EXPECT_FALSE(key->verify(message + "x", signature)) << v.name;

    // S + L is the same scalar spelled without reduction; it must be refused.
    auto unreduced = signature;
    unsigned carry = 0;
    // Adds the order to S byte by byte from the lowest end. For TEST 1 the first step is 0x5F +
    // 0xED = 0x14C: 0x4C is stored and 1 is carried. Adding L does not change the point that S
    // stands for, so the verification equation still holds and only a range check on S can refuse
    // it.
    for (std::size_t i = 0; i < 32; ++i) {
      // The cast matters where char is signed, because a byte such as 0xED would otherwise enter
      // the sum as a negative number. The sum is at most 255 + 255 + 1 = 511, so the carry is 0 or
      // 1.
      const unsigned sum = unreduced[32 + i] + static_cast<unsigned char>(order[i]) + carry;
      unreduced[32 + i] = static_cast<unsigned char>(sum & 0xFF);
      carry = sum >> 8;
    }
    // S and L are both far below 2^255, so the sum fits into 32 bytes. A carry left over would
    // mean that the bytes are not S + L and that the refusal below proves nothing about it.
    ASSERT_EQ(carry, 0u) << v.name;
    EXPECT_FALSE(key->verify(message, unreduced)) << v.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Signed bytes and reading

TEST(UpdatePayloadBytes, CanonicalCompactFormWithStandardEscapes) {
  UpdateManifestPayload payload{4294967295u, "a\"b\\c/d", "\b\t\n\f\r\x01\x1f\x7f", "\xc3\xa9\xe2\x82\xac", ""};
  EXPECT_EQ(*update_payload_bytes(payload),
            "{\"schema\":4294967295,\"product\":\"a\\\"b\\\\c/d\",\"version\":\"\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\","
            "\"published_at\":\"\xc3\xa9\xe2\x82\xac\",\"download_page\":\"\"}");
  EXPECT_EQ(*update_payload_bytes(good_payload()),
            "{\"schema\":1,\"product\":\"skiffdrop\",\"version\":\"1.2.0\",\"published_at\":\"2024-05-01T12:00:00Z\","
            "\"download_page\":\"https://updates.test/download\"}");
  // A lone 0xFF is not UTF-8, so no bytes are produced and the caller gets an error.
  payload.product = "\xff";
  EXPECT_FALSE(update_payload_bytes(payload).has_value());
}

TEST(SignedUpdateManifestReading, ListedKeysOnceAndTyped) {
  // The members of the payload object without its braces, so that rows can append a member, cut
  // one off or swap one. substr(11) in the table drops "schema":1, with its quotes and comma,
  // which is exactly 11 characters, and puts another schema in front.
  const std::string payload =
      R"("schema":1,"product":"skiffdrop","version":"1.2.0","published_at":"2024-05-01T12:00:00Z","download_page":"https://updates.test/download")";
  // Wraps the members into a whole manifest. The default signature decodes to just three bytes,
  // which is enough here because reading checks types and keys, not the signature.
  auto doc = [&](std::string payload_body, std::string rest = R"(,"signature":"c2ln")") {
    return "{\"payload\":{" + payload_body + "}" + rest + "}";
  };
  struct Case {
    const char* name;
    std::string text;
    bool readable;
  };
  // A key the reader knows may appear only once, while unknown keys are ignored even when
  // repeated. The schema must be written as a plain integer up to 4294967295, so 1.0 and 1e0 are
  // refused although they equal 1. A broken escape is refused even under an unknown key.
  const Case cases[] = {
      {"plain", doc(payload), true},
      {"extra keys at both levels", doc(payload + R"(,"notes":{"en":["x"]})", R"(,"signature":"c2ln","extra":null)"),
       true},
      {"unlisted key twice", doc(payload + R"(,"notes":1,"notes":2)"), true},
      {"white space everywhere", " { \"payload\" : {" + payload + "} ,\n\"signature\" : \"c2ln\" } \n", true},
      {"schema at the u32 maximum", doc(R"("schema":4294967295,)" + payload.substr(11)), true},
      {"payload key twice", doc(payload + R"(,"version":"1.2.0")"), false},
      {"signature twice", doc(payload, R"(,"signature":"c2ln","signature":"c2ln")"), false},
      {"payload twice", "{\"payload\":{" + payload + "},\"payload\":{" + payload + "},\"signature\":\"c2ln\"}", false},
      {"download_page missing", doc(payload.substr(0, payload.find(",\"download_page\""))), false},
      {"signature missing", doc(payload, ""), false},
      {"payload missing", R"({"signature":"c2ln"})", false},
      {"schema as text", doc(R"("schema":"1",)" + payload.substr(11)), false},
      {"schema with a fraction", doc(R"("schema":1.0,)" + payload.substr(11)), false},
      {"schema with an exponent", doc(R"("schema":1e0,)" + payload.substr(11)), false},
      {"schema negative", doc(R"("schema":-1,)" + payload.substr(11)), false},
      {"schema past u32", doc(R"("schema":4294967296,)" + payload.substr(11)), false},
      {"version a number",
       doc(payload.substr(0, payload.find("\"version\"")) + R"("version":1,)" +
           payload.substr(payload.find("\"published_at\""))),
       false},
      {"signature a number", doc(payload, R"(,"signature":5)"), false},
      {"payload an array", R"({"payload":[1,"skiffdrop","1.2.0","2024-05-01T12:00:00Z","x"],"signature":"c2ln"})",
       false},
      {"manifest an array", R"([{"schema":1},"c2ln"])", false},
      {"second value after it", doc(payload) + " {}", false},
      {"truncated", doc(payload).substr(0, 40), false},
      {"lone surrogate escape", doc(payload + R"(,"x":"\ud800")"), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    auto read = signed_update_manifest_from_json(c.text);
    EXPECT_EQ(read.has_value(), c.readable) << c.name << (read ? "" : ": " + read.error().text);
  }
  // The table only asks whether a text is readable; this checks that the values arrive in the
  // right members.
  auto read = signed_update_manifest_from_json(doc(payload));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->payload, good_payload());
  EXPECT_EQ(read->signature, "c2ln");
}

// ---------------------------------------------------------------------------------------------
// verify_update_manifest

TEST(VerifyUpdateManifest, TableOfManifestCases) {
  const test::TestSigner signer;
  // The "wrong key" row depends on this signer having a different key from the first.
  const test::TestSigner other_signer;
  const SignedUpdateManifest good = signer.signed_manifest(good_payload());
  const std::string key = signer.public_key_base64();
  // Raw bytes of the signature and the key, so that rows can shorten, extend or alter them and
  // encode them again as proper base64.
  const std::string signature_bytes = *base64_decode(good.signature, Base64::kStandard);
  const std::string key_bytes = *base64_decode(key, Base64::kStandard);

  using Mutation = std::function<void(SignedUpdateManifest&, std::string&)>;
  // A row changes its own copy of the manifest and of the public key text before verification.
  struct Case {
    const char* name;
    Mutation mutate;
    std::string_view error;  // empty: verifies
  };
  auto flip_signature_byte = [&](std::size_t index) {
    // The index is copied because the returned function outlives this call; signature_bytes can be
    // captured by reference because it lives until the end of the test.
    return [&signature_bytes, index](SignedUpdateManifest& m, std::string&) {
      std::string bytes = signature_bytes;
      // One bit changes and the bytes are encoded again, so length and alphabet stay right and
      // only the signature check itself can fail.
      bytes[index] = static_cast<char>(bytes[index] ^ 0x20);
      m.signature = b64(bytes);
    };
  };
  // The payload is changed after signing, so its signature no longer fits in any of those rows.
  // Rows that still expect an identity, version or time error thereby show that these checks come
  // before the signature check.
  const Case cases[] = {
      {"genuine", [](auto&, auto&) {}, ""},
      {"key and signature with white space around",
       [](SignedUpdateManifest& m, std::string& k) {
         // base64_decode() refuses white space, as its own table shows, so this row passes only if
         // the ends of both texts are trimmed before decoding.
         k = " \t" + k + "\n";
         m.signature = "\r\n" + m.signature + "  ";
       },
       ""},
      {"schema 2", [](SignedUpdateManifest& m, auto&) { m.payload.schema = 2; }, "update manifest identity is invalid"},
      {"schema 0", [](SignedUpdateManifest& m, auto&) { m.payload.schema = 0; }, "update manifest identity is invalid"},
      {"product in capitals", [](SignedUpdateManifest& m, auto&) { m.payload.product = "SKIFFDROP"; },
       "update manifest identity is invalid"},
      {"another product", [](SignedUpdateManifest& m, auto&) { m.payload.product = "otherdrop"; },
       "update manifest identity is invalid"},
      {"download page with a trailing slash", [](SignedUpdateManifest& m, auto&) { m.payload.download_page += "/"; },
       "update manifest identity is invalid"},
      {"download page over http",
       [](SignedUpdateManifest& m, auto&) { m.payload.download_page = "http://updates.test/download"; },
       "update manifest identity is invalid"},
      {"download page host in capitals",
       [](SignedUpdateManifest& m, auto&) { m.payload.download_page = "https://UPDATES.test/download"; },
       "update manifest identity is invalid"},
      {"identity comes before everything else",
       [](SignedUpdateManifest& m, std::string& k) {
         // Every field checked is wrong at once, and the identity error has to be the one
         // reported.
         m.payload.schema = 2;
         m.payload.version = "x";
         m.payload.published_at = "x";
         m.signature = "!";
         k = "!";
       },
       "update manifest identity is invalid"},
      {"version of two parts", [](SignedUpdateManifest& m, auto&) { m.payload.version = "1.2"; },
       "version must use major.minor.patch"},
      {"version too large", [](SignedUpdateManifest& m, auto&) { m.payload.version = "18446744073709551616.0.0"; },
       "version is invalid"},
      {"30th of February", [](SignedUpdateManifest& m, auto&) { m.payload.published_at = "2024-02-30T12:00:00Z"; },
       "update manifest publish time is invalid"},
      {"date without time", [](SignedUpdateManifest& m, auto&) { m.payload.published_at = "2024-05-01"; },
       "update manifest publish time is invalid"},
      {"key not base64", [](auto&, std::string& k) { k = "not base64!"; }, "update public key is invalid"},
      {"key without its padding", [](auto&, std::string& k) { k.pop_back(); }, "update public key is invalid"},
      {"key with extra padding", [](auto&, std::string& k) { k += "="; }, "update public key is invalid"},
      {"key with a stray bit",
       [&](auto&, std::string& k) {
         // The 43rd character carries two unused bits, zero in a genuine key.
         constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
         // 43 characters carry 258 bits and the key needs 256, which leaves two. Setting the
         // lowest turns 'A' into 'B', for example: a loose decoder would still get the same 32
         // bytes, the strict one refuses.
         k[42] = kAlphabet[kAlphabet.find(k[42]) | 1];
       },
       "update public key is invalid"},
      {"key of 31 bytes", [&](auto&, std::string& k) { k = b64(key_bytes.substr(0, 31)); },
       "update public key length is invalid"},
      {"key of 33 bytes", [&](auto&, std::string& k) { k = b64(key_bytes + "x"); },
       "update public key length is invalid"},
      {"key that is not a curve point",
       [](auto&, std::string& k) {
         // 32 bytes pass the length check, and y = 2 has no point on the curve, so it is the
         // decoding of the key that fails here.
         std::string y(32, '\0');
         y[0] = 2;
         k = b64(y);
       },
       "update public key is invalid"},
      {"key checked before the signature",
       [](SignedUpdateManifest& m, std::string& k) {
         // With both texts broken, the error names the key.
         k = "!";
         m.signature = "!";
       },
       "update public key is invalid"},
      {"wrong key", [&](auto&, std::string& k) { k = other_signer.public_key_base64(); },
       "update manifest signature verification failed"},
      {"signature of 86 characters, padding dropped",
       [](SignedUpdateManifest& m, auto&) { m.signature.resize(m.signature.size() - 2); },
       "update manifest signature is invalid"},
      {"signature with one padding character dropped", [](SignedUpdateManifest& m, auto&) { m.signature.pop_back(); },
       "update manifest signature is invalid"},
      {"signature padded further", [](SignedUpdateManifest& m, auto&) { m.signature += "=="; },
       "update manifest signature is invalid"},
      {"signature in the URL-safe alphabet",
       [](SignedUpdateManifest& m, auto&) {
         // Three 0xFB bytes encode as "+/v7", so both characters that differ between the alphabets
         // occur. The total is 64 bytes, the right length, which leaves the alphabet as the only
         // reason for refusal.
         m.signature = b64(std::string(63, '\xfb') + "\xff");  // makes '+' and '/'
         for (char& c : m.signature) {
           if (c == '+') c = '-';
           if (c == '/') c = '_';
         }
       },
       "update manifest signature is invalid"},
      {"signature of 63 bytes",
       [&](SignedUpdateManifest& m, auto&) { m.signature = b64(signature_bytes.substr(0, 63)); },
       "update manifest signature length is invalid"},
      {"signature of 65 bytes", [&](SignedUpdateManifest& m, auto&) { m.signature = b64(signature_bytes + "x"); },
       "update manifest signature length is invalid"},
      {"signature byte flipped in R", flip_signature_byte(3), "update manifest signature verification failed"},
      {"signature byte flipped in S", flip_signature_byte(50), "update manifest signature verification failed"},
      {"version changed after signing", [](SignedUpdateManifest& m, auto&) { m.payload.version = "1.2.1"; },
       "update manifest signature verification failed"},
      {"time changed after signing",
       [](SignedUpdateManifest& m, auto&) { m.payload.published_at = "2024-05-01T12:00:01Z"; },
       "update manifest signature verification failed"},
  };
  for (const auto& c : cases) {
    // Fresh copies for every row, so that no change carries over into the next one.
    SignedUpdateManifest manifest = good;
    std::string public_key = key;
    c.mutate(manifest, public_key);
    auto verified = verify_update_manifest(manifest, public_key, kPage);
    if (c.error.empty()) {
      EXPECT_TRUE(verified.has_value()) << c.name << ": " << verified.error().text;
    } else {
      // Leaves the test if the manifest was accepted, because the next line needs an error to
      // read.
      ASSERT_FALSE(verified.has_value()) << c.name;
      EXPECT_EQ(verified.error().text, c.error) << c.name;
    }
  }
}

// The signature covers the parsed values, so any spelling of the same strings verifies, and
// keys the payload does not list are outside the signed bytes.
TEST(VerifyUpdateManifest, OtherSpellingsOfTheSameValuesStillVerify) {
  const test::TestSigner signer;
  const SignedUpdateManifest good = signer.signed_manifest(good_payload());
  const std::string texts[] = {
      R"({"payload":{"schema":1,"product":"skiffdrop","version":"1.2.0","published_at":"2024-05-01T12:00:00Z","download_page":"https:\/\/updates.test\/download"},"signature":")" +
          good.signature + "\"}",
      R"({"signature":")" + good.signature +
          R"(", "payload": {"download_page":"https://updates.test\u002fdownload", "published_at":"2024\u002D05-01T12:00:00Z",
           "notes":"first release", "version":"\u0031.2.0", "product":"\u0073kiffdrop", "schema":1}, "channel":"stable"})",
  };
  for (const auto& text : texts) {
    auto manifest = signed_update_manifest_from_json(text);
    ASSERT_TRUE(manifest.has_value()) << text << ": " << manifest.error().text;
    // The escapes must be undone by the reading already. Verification then builds the canonical
    // bytes from these values and gets the ones that were signed.
    EXPECT_EQ(manifest->payload, good_payload());
    auto verified = verify_update_manifest(*manifest, signer.public_key_base64(), kPage);
    EXPECT_TRUE(verified.has_value()) << text << ": " << verified.error().text;
  }
}

TEST(VerifyUpdateManifest, BuiltInKeyIsACurvePoint) {
  // A manifest signed by anyone else reaches the signature check, so the built-in key decodes.
  const test::TestSigner signer;
  UpdateManifestPayload payload = good_payload();
  // This call names no page, so the payload must carry the built-in one or it would stop at the
  // identity check. The page is set before signing, which leaves the foreign signer as the only
  // thing wrong.
  payload.download_page = std::string(build::kUpdateDownloadPage);
  auto verified = verify_update_manifest(signer.signed_manifest(payload), build::kUpdatePublicKey);
  ASSERT_FALSE(verified.has_value());
  // A built-in key that did not decode would give one of the public key errors instead of this
  // text.
  EXPECT_EQ(verified.error().text, "update manifest signature verification failed");
}

}  // namespace
}  // namespace skiff
