/*
 * Reads and writes whole files in binary mode and makes repeatable test contents from a size and a
 * seed.
 */
#include "file_bytes.h"

#include <fstream>
#include <iterator>

namespace skiff::test {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  unsigned state = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    state = state * 1103515245u + 12345u;
    // Uses bits 16 to 23, since the lowest bits of such a generator repeat after very few steps.
    b = static_cast<char>((state >> 16) & 0xFF);
  }
  return bytes;
}

}  // namespace skiff::test
