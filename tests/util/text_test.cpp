/*
 * Checks the text helpers on their edge cases: random ids, UTF-8 repair, unpadded URL-safe Base64,
 * trimming, float formatting, cutting by code points and escaping of control characters. Each test
 * calls its helpers directly and shares no state with the others. Bytes outside ASCII are written
 * as hex escapes, so that invalid and invisible sequences can be seen in the source.
 */
#include <gtest/gtest.h>

#include <set>

#include "util/base64.h"
#include "util/json.h"
#include "util/text.h"

namespace skiff {
namespace {

TEST(Uuid, VersionFourLowerHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = new_uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[k], '-');
    // Index 14 is the version digit. Index 19 carries the variant, whose top two bits are 10,
    // which leaves only 8, 9, a and b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    for (char c : id) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Utf8, StrictCheckAndLossyDecoding) {
  // A hex escape takes in every hex digit that follows, so the literals are split before "b";
  // otherwise it would become part of the escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xE2\x82", "\xEF\xBF\xBD"},                              // truncated sequence: one replacement
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(utf8_lossy(in), out);
    // Lossy decoding changes only invalid text, so comparing the two columns also gives the
    // expected validity.
    EXPECT_EQ(is_valid_utf8(in), in == out);
  }
}

TEST(Base64Url, StrictRoundTrip) {
  // Lengths 0 to 6 cover every remainder of division by three, and so each form the last group can
  // take without padding.
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\xfe\xfd"}) {
    const std::string enc = base64_encode(s, Base64::kUrlSafe);
    EXPECT_EQ(enc.find('='), std::string::npos);
    auto dec = base64_decode(enc, Base64::kUrlSafe);
    ASSERT_TRUE(dec) << enc;
    EXPECT_EQ(*dec, s);
  }
  // The bits of fb ff in groups of six, with two zero bits added, are 62, 63 and 60: "-", "_" and
  // "8".
  EXPECT_EQ(base64_encode("\xfb\xff", Base64::kUrlSafe), "-_8");
  // Padding, the standard alphabet, a 4k+1 length and non-zero unused bits are all refused.
  for (const char* bad : {"Zg==", "Zm9v+", "Zm9v/", "Z", "Zh", "Zm9", "Zm 9v"}) {
    EXPECT_FALSE(base64_decode(bad, Base64::kUrlSafe)) << bad;
  }
  EXPECT_EQ(base64_decode("Zm8", Base64::kUrlSafe), "fo");
  EXPECT_EQ(base64url_failure("Zm9v="), "Invalid symbol 61, offset 4.");
  EXPECT_EQ(base64url_failure("Zm9vY"), "Invalid input length.");
  // Three symbols carry 18 bits for two bytes, so the last two bits must be zero. "9" stands for
  // 61, binary 111101, which ends in 01. The message gives the character's ASCII code, 57.
  EXPECT_EQ(base64url_failure("Zm9"), "Invalid last symbol 57, offset 2.");
}

TEST(Trim, UnicodeAndAscii) {
  EXPECT_EQ(trim_unicode_whitespace("\xC2\x85 x y\xE2\x80\xA8\xE3\x80\x80"), "x y");
  EXPECT_EQ(trim_unicode_whitespace("\xE3\x80\x80"), "");
  // An invalid byte is not whitespace and stays, while the space after it still goes.
  EXPECT_EQ(trim_unicode_whitespace("\xff "), "\xff");
  EXPECT_EQ(trim_ascii_whitespace("\t a b \r\n"), "a b");
}

TEST(JsonFloat, ShortestForms) {
  // Whole numbers keep a ".0", and the exponent form starts at 1e16 upwards and at 1e-6 downwards.
  const std::vector<std::pair<double, std::string>> f64 = {
      {2.5, "2.5"},
      {1000.0, "1000.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.8446744073709552e19, "1.8446744073709552e19"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {-0.0, "-0.0"},
      {-1.5, "-1.5"},
      {123456.789, "123456.789"},
  };
  for (const auto& [v, s] : f64) EXPECT_EQ(json::format_f64(v), s);
  // Floats have their own limits: 1e13 already takes an exponent, while 0.000001 does not yet.
  // Formatted as a double, 99.4f would show extra digits.
  EXPECT_EQ(json::format_f32(99.4f), "99.4");
  EXPECT_EQ(json::format_f32(1e13f), "1e13");
  EXPECT_EQ(json::format_f32(1e12f), "1000000000000.0");
  EXPECT_EQ(json::format_f32(0.000001f), "0.000001");
  EXPECT_EQ(json::format_f32(0.0000001f), "1e-7");
}

}  // namespace
}  // namespace skiff

namespace skiff {
namespace {

TEST(FirstCodePoints, CountsCharactersNotBytes) {
  EXPECT_EQ(first_code_points("abc", 2), "ab");
  // Two characters of three bytes each fill the limit of 2, so six bytes come back and the "!" is
  // dropped.
  EXPECT_EQ(first_code_points("\xE4\xBD\xA0\xE5\xA5\xBD!", 2), "\xE4\xBD\xA0\xE5\xA5\xBD");
  EXPECT_EQ(first_code_points("\xff\xfe" "a", 2), "\xff\xfe");
  EXPECT_EQ(first_code_points("\xE4\xBD", 1), "\xE4");  // a cut sequence counts byte by byte
  EXPECT_EQ(first_code_points("short", 128), "short");
}

TEST(EscapeControlChars, NothingCanEndOrDriveALine) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The NUL row passes its length, 8, because a view built from the bare literal would end at the
  // NUL. Backslashes already in the text are not doubled, so the result can't be turned back into
  // the input without doubt.
  const Case cases[] = {
      {"Laptop", "Laptop"},
      {"Evil\nevent forged", "Evil\\nevent forged"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string_view("nul\0here", 8), "nul\\x00here"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"next\xC2\x85line csi\xC2\x9b", "next\\u{0085}line csi\\u{009b}"},
      {"sep\xE2\x80\xA8par\xE2\x80\xA9", "sep\\u{2028}par\\u{2029}"},
      {"caf\xC3\xA9 \xE4\xBD\xA0 \xC2\xA0", "caf\xC3\xA9 \xE4\xBD\xA0 \xC2\xA0"},  // printable text is kept
      {"back\\slash", "back\\slash"},
      {"cut\xC2", "cut\xC2"},  // a cut sequence at the end is kept as it is
      {"\xff\xfe", "\xff\xfe"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_control_chars(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace skiff
