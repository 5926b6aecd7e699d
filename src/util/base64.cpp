/*
 * Turns bytes into Base64 text and back, in two alphabets that differ only in their last two
 * symbols and in padding. Both directions move bits through an integer, three bytes to four
 * symbols of six bits. The decoder refuses a text with nullopt and no reason; base64url_failure
 * works the reason out afterwards by scanning the same text again, so its checks must stay in step
 * with the decoder's.
 */
#include "util/base64.h"

#include <cstdint>

namespace skiff {

namespace {

constexpr std::string_view kStandardAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafeAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view alphabet_of(Base64 alphabet) {
  return alphabet == Base64::kStandard ? kStandardAlphabet : kUrlSafeAlphabet;
}

// The six bits that `c` stands for, or -1 outside the alphabet ('=' included).
int value_of(unsigned char c, Base64 alphabet) {
  // Both alphabets share the values 0 to 61, so these ranges need no table: 'a' gives 26, '9'
  // gives 61.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  const std::string_view letters = alphabet_of(alphabet);
  if (c == static_cast<unsigned char>(letters[62])) return 62;
  if (c == static_cast<unsigned char>(letters[63])) return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes, Base64 alphabet) {
  const std::string_view letters = alphabet_of(alphabet);
  const bool padded = alphabet == Base64::kStandard;
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve 8 characters. Unpadded output may use up to two
  // fewer.
  out.reserve((bytes.size() + 2) / 3 * 4);
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out.push_back(letters[(v >> 18) & 63]);
    out.push_back(letters[(v >> 12) & 63]);
    out.push_back(letters[(v >> 6) & 63]);
    out.push_back(letters[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // A lone byte fills two symbols, the second completed with four zero bits: 0x41 gives 16 and
    // 16, so "QQ==" or "QQ".
    const std::uint32_t v = byte(i) << 16;
    out.push_back(letters[(v >> 18) & 63]);
    out.push_back(letters[(v >> 12) & 63]);
    if (padded) out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out.push_back(letters[(v >> 18) & 63]);
    out.push_back(letters[(v >> 12) & 63]);
    out.push_back(letters[(v >> 6) & 63]);
    if (padded) out.push_back('=');
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text, Base64 alphabet) {
  std::size_t padding = 0;
  if (alphabet == Base64::kStandard) {
    if (text.size() % 4 != 0) return std::nullopt;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  } else if (text.size() % 4 == 1) {
    return std::nullopt;
  }
  const std::string_view data = text.substr(0, text.size() - padding);
  std::string out;
  out.reserve(data.size() * 3 / 4);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (unsigned char c : data) {
    const int value = value_of(c, alphabet);
    if (value < 0) return std::nullopt;  // '=' inside the text lands here too
    // Old bits may fall off the top, as at most 12 are still unread here: "QQ" collects 12, emits
    // 0x41 and leaves four.
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((accumulator >> bits) & 0xFF));
    }
  }
  // The bits left over must be zero, so that each byte string has exactly one encoding.
  if (bits > 0 && (accumulator & ((1u << bits) - 1)) != 0) return std::nullopt;
  // One padding character leaves 2 spare bits, two leave 4; anything else was a length the
  // padding did not account for (a final group of a single character).
  if ((padding == 1 && bits != 2) || (padding == 2 && bits != 4)) return std::nullopt;
  return out;
}

// Expects a text that base64_decode has refused: once symbols and length are ruled out, only
// non-zero leftover bits remain as the cause. "QR" ends in value 17, whose low four bits are 0001,
// and gives "Invalid last symbol 82, offset 1."
std::string base64url_failure(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (value_of(static_cast<unsigned char>(text[i]), Base64::kUrlSafe) < 0) {
      return "Invalid symbol " + std::to_string(static_cast<unsigned char>(text[i])) + ", offset " + std::to_string(i) +
             ".";
    }
  }
  // The empty check also keeps size() - 1 below from wrapping around.
  if (text.empty() || text.size() % 4 == 1) return "Invalid input length.";
  const std::size_t last = text.size() - 1;
  return "Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[last])) + ", offset " +
         std::to_string(last) + ".";
}

}  // namespace skiff
