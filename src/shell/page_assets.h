#pragma once

// The embedded page as the window serves it under skiffdrop://app/. The build compresses each
// file of the page with brotli and lists it here with its path and type; a request is answered
// only for a listed path, with the type from `mime_type_for` and `kPageContentSecurityPolicy`.
// Everything else (another host, another scheme, "..", an unlisted file) is refused.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace skiff::shell {

inline constexpr std::string_view kPageScheme = "skiffdrop";
inline constexpr std::string_view kPageOrigin = "skiffdrop://app";
inline constexpr std::string_view kPageStartUri = "skiffdrop://app/";

// Only our own files: no inline script, no frames, nothing from elsewhere.
inline constexpr std::string_view kPageContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; frame-src 'none'";

struct EmbeddedFile {
  std::string_view path;  // "index.html", "assets/index.js"
  std::string_view mime;
  const unsigned char* compressed;
  std::size_t compressed_size;
  std::size_t size;
};

// The one table of types, by the file name's extension (any case); unknown ones are
// "application/octet-stream".
constexpr std::string_view mime_type_for(std::string_view path) {
  const auto dot = path.rfind('.');
  const auto slash = path.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext;
  for (char c : path.substr(dot + 1)) ext += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"txt", "text/plain; charset=utf-8"},
      {"wasm", "application/wasm"},
  };
  for (const auto& [known, type] : kTypes) {
    if (ext == known) return type;
  }
  return "application/octet-stream";
}

struct ServedFile {
  std::string mime;
  std::string body;
};

// The listed path that `uri` names ("skiffdrop://app/" is "index.html"; query and fragment are
// dropped), or the refusal.
Result<const EmbeddedFile*> find_page_file(std::span<const EmbeddedFile> files, std::string_view uri);

// The file that `uri` names, decompressed; a file that does not decode to its listed size is
// refused as well.
Result<ServedFile> serve_page_uri(std::span<const EmbeddedFile> files, std::string_view uri);

// The tables the build generates (each program links the ones it serves): the page, and the
// application icon as PNG files "<size>x<size>/apps/com.skiffdrop.harbor.png".
std::span<const EmbeddedFile> embedded_page_files();
std::span<const EmbeddedFile> embedded_icon_files();

// Whether `uri` is a page of ours (the only place the view may show and the bridge serves).
bool is_page_uri(std::string_view uri);

}  // namespace skiff::shell
