/*
 * Serves the page's files from Brotli-compressed copies embedded in the program. A URI is reduced
 * to a listed path, looked up, and its file decoded in full on each request.
 */
#include "shell/page_assets.h"

#include <brotli/decode.h>

namespace skiff::shell {

bool is_page_uri(std::string_view uri) {
  // `substr` cuts off at the end, so a URI shorter than the prefix just compares unequal.
  return uri.substr(0, kPageStartUri.size()) == kPageStartUri;
}

Result<const EmbeddedFile*> find_page_file(std::span<const EmbeddedFile> files, std::string_view uri) {
  if (!is_page_uri(uri)) return fail("Not a page of this program: " + std::string(uri));
  std::string_view path = uri.substr(kPageStartUri.size());
  // The query and fragment play no part in the lookup: "app.js?v=1" after the prefix looks up
  // "app.js".
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  if (path.empty()) path = "index.html";
  // Listed paths are plain: no percent escapes, no "..", no leading slash. Matching exactly
  // keeps every other spelling out.
  for (const auto& file : files) {
    // The pointer refers to the caller's array and lives as long as that does.
    if (file.path == path) return &file;
  }
  return fail("Not found: " + std::string(path));
}

Result<ServedFile> serve_page_uri(std::span<const EmbeddedFile> files, std::string_view uri) {
  auto found = find_page_file(files, uri);
  if (!found) return tl::unexpected(found.error());
  const EmbeddedFile& file = **found;
  ServedFile served;
  served.mime = std::string(file.mime);
  served.body.resize(file.size);
  // Goes in as the room in the buffer and comes out as the bytes written, so the check below also
  // catches a file that decodes to fewer bytes than listed.
  std::size_t decoded_size = file.size;
  const auto result = BrotliDecoderDecompress(file.compressed_size, file.compressed, &decoded_size,
                                              reinterpret_cast<std::uint8_t*>(served.body.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != file.size) {
    return fail("The embedded file " + std::string(file.path) + " does not decode");
  }
  return served;
}

}  // namespace skiff::shell
