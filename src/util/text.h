#pragma once

// Text helpers shared by every module.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace skiff {

// A random version-4 UUID in lower-case 8-4-4-4-12 form, from the OS's cryptographic source.
std::string new_uuid_v4();

// Trims characters with the Unicode White_Space property at both ends (input is UTF-8;
// bytes that do not decode are kept as they are).
std::string_view trim_unicode_whitespace(std::string_view text);
// Trims ASCII white space (space, tab, CR, LF, VT, FF) at both ends.
std::string_view trim_ascii_whitespace(std::string_view text);

bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
std::string to_ascii_lower(std::string_view text);

bool is_valid_utf8(std::string_view bytes);
// The first `count` characters (code points) of UTF-8 text; a byte that does not start a
// complete sequence counts as one character.
std::string first_code_points(std::string_view text, std::size_t count);
// Decodes UTF-8, replacing every maximal invalid subsequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Unicode's explicit direction marks, embeddings, overrides and isolates (U+200E, U+200F,
// U+202A to U+202E, U+2066 to U+2069). Shown nowhere themselves, they reorder the text around
// them: a name can read as another ("photo" U+202E "gpj.exe" shows as "photoexe.jpg").
bool is_bidi_control(std::uint32_t code_point);
// UTF-8 text with each of those characters replaced by "_"; every other byte is kept.
std::string replace_bidi_controls(std::string_view text);

std::string to_hex(const unsigned char* data, std::size_t size);

// Text for one log or event line: control characters cannot end the line or drive the
// terminal. "\n", "\r" and "\t" become those two-character escapes, the other C0 controls and
// DEL become "\xNN", and the C1 controls and the Unicode line and paragraph separators (as
// UTF-8) become "\u{NNNN}". Everything else, invalid UTF-8 included, is kept.
std::string escape_control_chars(std::string_view text);

}  // namespace skiff
