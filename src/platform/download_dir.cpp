/*
 * Picks the folder for incoming files and creates it if needed. A download path that is blank
 * leads straight to the private folder; one that is a bare root, or cannot be made into a folder,
 * leads there after a line on the console. The blank test decodes UTF-8 by hand so that Unicode
 * spaces count as well.
 */
#include "platform/download_dir.h"

#include <cstdint>
#include <string_view>
#include <system_error>

#include "platform/system_error.h"

namespace skiff::platform {

namespace {

bool is_unicode_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// True when the text is empty or holds only white space; a byte that does not decode is
// not white space.
bool blank(std::string_view text) {
  // Decodes one character per round and stops at the first that is not white space. The bytes E3
  // 80 80 give 3, then 0xC0, then 0x3000, the ideographic space.
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::uint32_t c = 0;
    std::size_t length = 0;
    if (b < 0x80) {
      c = b;
      length = 1;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F;
      length = 2;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F;
      length = 3;
    } else {
      // Four-byte sequences can end the test here, because no white space character lies above
      // U+FFFF.
      return false;
    }
    // A sequence cut off by the end of the text must not be read past it.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      c = (c << 6) | (next & 0x3F);
    }
    if (!is_unicode_space(c)) return false;
    i += length;
  }
  return true;
}

// "/", "//", "///": a path made of nothing but its root.
bool bare_root(const std::filesystem::path& path) {
  return path.has_root_directory() && path.relative_path().empty();
}

}  // namespace

std::filesystem::path resolve_download_dir(const std::filesystem::path& app_data_dir, const Settings& settings,
                                           Console& console) {
  const std::filesystem::path private_dir = app_data_dir / "downloads";
  if (!blank(settings.download_path)) {
    const std::filesystem::path configured = settings.download_path;
    if (!bare_root(configured)) {
      std::error_code ec;
      std::filesystem::create_directories(configured, ec);
      if (!ec && std::filesystem::is_directory(configured, ec)) return configured;
    }
    console.err("Configured download path is not writable, falling back to app data dir: " + settings.download_path);
  }
  std::error_code ec;
  std::filesystem::create_directories(private_dir, ec);
  if (ec) {
    console.err("Failed to create app private downloads dir " + private_dir.string() + ": " + system_error_text(ec));
  }
  // Returned even when it could not be created, so the caller's first write may still fail.
  return private_dir;
}

}  // namespace skiff::platform
