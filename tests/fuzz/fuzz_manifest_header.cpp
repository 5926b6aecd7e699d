// The "x-manifest" header of a chunk request (base64url of the manifest's JSON) and the
// "x-chunk-index" header, as the chunk route takes them. Input: the manifest header value, a
// line feed, the chunk index text.
//  - base64url has one spelling: what decodes encodes back to the same text;
//  - a manifest that reads survives the sender's encoding;
//  - a manifest that validates has a chunk geometry in which every in-range index with the
//    chunk's own length lies inside the file, and every other index or length is refused;
//  - its side files lie directly inside the receive folder.
#include <filesystem>
#include <string>

#include "fuzz_support.h"
#include "transfer/chunk_plan.h"
#include "transfer/manifest.h"
#include "transfer/receive/receive_files.h"
#include "util/base64.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace skiff;
  const std::string_view input = fuzz::as_text(data, size);
  const std::size_t split = input.find('\n');
  const std::string_view header = input.substr(0, split);
  const std::string_view index_text = split == std::string_view::npos ? std::string_view{} : input.substr(split + 1);

  if (auto decoded = base64_decode(header, Base64::kUrlSafe)) {
    SKIFF_FUZZ_CHECK(base64_encode(*decoded, Base64::kUrlSafe) == header);
  } else {
    SKIFF_FUZZ_CHECK(!base64url_failure(header).empty());
  }

  Result<TransferManifest> manifest = decode_manifest_header(header);
  if (!manifest) return 0;
  Result<TransferManifest> again =
      decode_manifest_header(base64_encode(transfer_manifest_to_json(*manifest), Base64::kUrlSafe));
  SKIFF_FUZZ_CHECK(again.has_value() && *again == *manifest);
  if (!validate_manifest(*manifest)) return 0;

  SKIFF_FUZZ_CHECK(manifest->total_chunks >= 1 && manifest->total_chunks <= kMaxTotalChunks);
  SKIFF_FUZZ_CHECK(manifest->chunk_size >= 1 && manifest->chunk_size <= kMaxChunkSize);
  const std::filesystem::path folder = "/receive";
  for (const auto& side : {part_file_path(folder, *manifest), chunk_bitmap_path(folder, *manifest),
                           chunk_list_path(folder, *manifest)}) {
    SKIFF_FUZZ_CHECK(side.parent_path() == folder);
    const std::string leaf = side.filename().string();
    SKIFF_FUZZ_CHECK(leaf != "." && leaf != ".." && leaf.find('/') == std::string::npos);
  }

  Result<std::uint64_t> index = parse_chunk_index(index_text);
  if (!index) return 0;
  const ChunkSpan span = chunk_span(manifest->file_size, manifest->chunk_size, *index);
  const bool in_range = *index < manifest->total_chunks;
  // An empty file still has its one chunk, of length 0.
  Result<std::uint64_t> offset = check_chunk_bounds(*manifest, *index, span.length);
  SKIFF_FUZZ_CHECK(offset.has_value() == in_range);
  if (offset) {
    SKIFF_FUZZ_CHECK(*offset == span.offset);
    SKIFF_FUZZ_CHECK(*offset <= manifest->file_size && span.length <= manifest->file_size - *offset);
  }
  SKIFF_FUZZ_CHECK(!check_chunk_bounds(*manifest, *index, span.length + 1).has_value());
  return 0;
}
