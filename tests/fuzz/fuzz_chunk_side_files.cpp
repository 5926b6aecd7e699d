// The side files a receive leaves in the receive folder and reads back on resume, written with
// the input's bytes as a crash or an earlier version may leave them. The first two bytes choose
// the chunk count (up to 65,535; the count only sizes the walk over the bytes); the rest is
// both the ".chunks.bin" bitmap and the ".chunks.json" list.
//  - the bitmap reads as the ascending, distinct in-range indexes of its set bits, no more;
//  - a list turned into a bitmap holds only in-range indexes, and an existing bitmap is never
//    replaced by a list.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "fuzz_support.h"
#include "transfer/receive/receive_files.h"

namespace {

namespace fs = std::filesystem;

const fs::path& folder() {
  static const skiff::fuzz::ScratchFolder made("skiff-fuzz-side");
  return made.path();
}

void write_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  SKIFF_FUZZ_CHECK(fd >= 0);
  SKIFF_FUZZ_CHECK(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

std::uint64_t set_bits_in_range(std::string_view bytes, std::uint64_t total) {
  std::uint64_t count = 0;
  for (std::uint64_t i = 0; i < bytes.size(); ++i) {
    for (unsigned bit = 0; bit < 8; ++bit) {
      if (i * 8 + bit < total && (static_cast<unsigned char>(bytes[i]) >> bit & 1u) != 0) ++count;
    }
  }
  return count;
}

void check_held(const std::vector<std::uint64_t>& held, std::uint64_t total) {
  SKIFF_FUZZ_CHECK(std::is_sorted(held.begin(), held.end()));
  SKIFF_FUZZ_CHECK(std::adjacent_find(held.begin(), held.end()) == held.end());
  SKIFF_FUZZ_CHECK(held.empty() || held.back() < total);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace skiff;
  std::string_view bytes = fuzz::as_text(data, size);
  const std::uint64_t total = fuzz::take_big_endian(bytes, 2);
  const fs::path bitmap = chunk_bitmap_path_for(folder(), "fuzz", "fuzz-message");
  const fs::path list = chunk_list_path_for(folder(), "fuzz", "fuzz-message");

  write_file(bitmap, bytes);
  Result<std::vector<std::uint64_t>> held = read_chunk_bitmap(bitmap, total);
  SKIFF_FUZZ_CHECK(held.has_value());
  check_held(*held, total);
  SKIFF_FUZZ_CHECK(held->size() == set_bits_in_range(bytes, total));

  // With a bitmap present the list is left alone.
  write_file(list, bytes);
  SKIFF_FUZZ_CHECK(migrate_chunk_list(bitmap, list, total).has_value());
  Result<std::vector<std::uint64_t>> kept = read_chunk_bitmap(bitmap, total);
  SKIFF_FUZZ_CHECK(kept.has_value() && *kept == *held);

  std::error_code ignored;
  fs::remove(bitmap, ignored);
  (void)migrate_chunk_list(bitmap, list, total);
  Result<std::vector<std::uint64_t>> converted = read_chunk_bitmap(bitmap, total);
  SKIFF_FUZZ_CHECK(converted.has_value());
  check_held(*converted, total);
  if (fs::exists(bitmap)) SKIFF_FUZZ_CHECK(fs::file_size(bitmap) == (total + 7) / 8);
  fs::remove(bitmap, ignored);
  fs::remove(list, ignored);
  return 0;
}
