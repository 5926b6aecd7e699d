/*
 * Stateless text helpers that work on bytes, most of them built on one strict UTF-8 decoder.
 * Trimming, validation, code point counting and lossy conversion advance by the length it returns,
 * and each answers a length of 0 in its own way: stop, reject, count one byte or substitute. The
 * bidi and control character functions match byte patterns instead, so malformed input passes
 * through them. The trim functions return views into the caller's buffer, which must outlive them;
 * the other text transformations build new strings.
 */
#include "util/text.h"

#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <random>

namespace skiff {

namespace {

// Decodes one UTF-8 sequence at `i`; returns its length, or 0 when the bytes there are not a
// valid (shortest-form, non-surrogate) sequence.
std::size_t decode_utf8(std::string_view s, std::size_t i, std::uint32_t& cp) {
  // `i` must be inside `s`. `cp` may be written even when the sequence is then refused, so it
  // means something only with a non-zero length.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len = 0;
  // The smallest code point that needs this length. C0 80 decodes to 0, which is below 0x80, so
  // the final check refuses it as overlong.
  std::uint32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before the loop can read past it.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// How many bytes at `i` form the maximal prefix of a valid sequence (at least 1), so that
// lossy decoding replaces exactly that prefix with one U+FFFD.
std::size_t invalid_prefix_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  // C0, C1, F5 and above, and stray continuation bytes can never start a valid sequence, so each
  // counts alone.
  if (b0 >= 0xC2 && b0 <= 0xDF)
    len = 2;
  else if (b0 >= 0xE0 && b0 <= 0xEF)
    len = 3;
  else if (b0 >= 0xF0 && b0 <= 0xF4)
    len = 4;
  else
    return 1;
  std::size_t k = 1;
  for (; k < len && i + k < s.size(); ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    unsigned char lo = 0x80, hi = 0xBF;
    // Only the second byte has narrower limits: they exclude overlong forms after E0 and F0,
    // surrogates after ED, and values above U+10FFFF after F4.
    if (k == 1) {
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    if (b < lo || b > hi) break;
  }
  // E2 82 followed by "A" gives 2, so one replacement covers both bytes; ED A0 80 gives 1, and its
  // three bytes are replaced one by one.
  return k;
}

bool is_unicode_whitespace(std::uint32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

std::string new_uuid_v4() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The OS source failing is not expected; fall back to the kernel's generator directly.
    std::random_device device;
    for (auto& b : bytes) b = static_cast<unsigned char>(device());
  }
  // The high half of byte 6 holds version 4 and the top two bits of byte 8 hold the variant 10, so
  // FF becomes 4F and BF; the other 122 bits stay random.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  const std::string hex = to_hex(bytes.data(), bytes.size());
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

// Malformed bytes at either end count as text and stop the trimming there.
std::string_view trim_unicode_whitespace(std::string_view text) {
  // Leading.
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::uint32_t cp = 0;
    const std::size_t len = decode_utf8(text, begin, cp);
    if (len == 0 || !is_unicode_whitespace(cp)) break;
    begin += len;
  }
  // Trailing: walk back to the start of each sequence.
  std::size_t end = text.size();
  while (end > begin) {
    // Steps back over continuation bytes to a possible lead byte, at most four bytes from `end`
    // and never before `begin`. For E3 80 80 (U+3000) it moves from the last 80 to E3.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    std::uint32_t cp = 0;
    const std::size_t len = decode_utf8(text, start, cp);
    // The sequence must reach exactly to `end`. In "x", 20, 80 the walk lands on the space, whose
    // length 1 falls short; without this test the stray 80 would be dropped along with it.
    if (len == 0 || start + len != end || !is_unicode_whitespace(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view trim_ascii_whitespace(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Bytes outside A to Z must match exactly, so accented letters are not folded.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string to_ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::uint32_t cp = 0;
    const std::size_t len = decode_utf8(bytes, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// A valid sequence is never split: two code points of "aéb" are three bytes. A `count` beyond the
// end gives the whole text.
std::string first_code_points(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t taken = 0; at < text.size() && taken < count; ++taken) {
    std::uint32_t cp = 0;
    const std::size_t len = decode_utf8(text, at, cp);
    // A malformed byte counts as one code point, which also keeps the loop moving.
    at += len == 0 ? 1 : len;
  }
  return std::string(text.substr(0, at));
}

// All of these lie within U+2000 to U+207F, the range that the byte test in
// `replace_bidi_controls` covers; a code point added outside it would need a change there too.
bool is_bidi_control(std::uint32_t code_point) {
  return code_point == 0x200E || code_point == 0x200F || (code_point >= 0x202A && code_point <= 0x202E) ||
         (code_point >= 0x2066 && code_point <= 0x2069);
}

std::string replace_bidi_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // Each of them is three bytes in UTF-8: E2 80 xx or E2 81 xx.
    if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2) {
      const auto b1 = static_cast<unsigned char>(text[i + 1]);
      const auto b2 = static_cast<unsigned char>(text[i + 2]);
      if ((b1 & 0xFE) == 0x80 && (b2 & 0xC0) == 0x80) {
        // E2 80 AE gives 0x202E, and E2 81 A6 gives 0x2066.
        const std::uint32_t code_point = 0x2000u | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
        if (is_bidi_control(code_point)) {
          out.push_back('_');
          i += 3;
          continue;
        }
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::uint32_t cp = 0;
    const std::size_t len = decode_utf8(bytes, i, cp);
    if (len == 0) {
      // The replacement is three bytes, so the output can outgrow the reserved size.
      // `invalid_prefix_length` is at least 1, so the loop advances.
      out += "\xEF\xBF\xBD";
      i += invalid_prefix_length(bytes, i);
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string to_hex(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 15];
  }
  return out;
}

std::string escape_control_chars(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      // Two digits are always written: 1B becomes \x1b.
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      const auto code = static_cast<unsigned char>(text[++i]);  // U+0080 .. U+009F
      out += "\\u{00";
      out += kHex[code >> 4];
      out += kHex[code & 0xf];
      out += '}';
    } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u{2028}" : "\\u{2029}";
      // Skips the two continuation bytes; the loop's own increment passes the lead byte.
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace skiff
