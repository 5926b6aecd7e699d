#pragma once

// What every fuzz target shares: the input as text, a property check that stops the run with a
// readable line (libFuzzer then keeps the input as a crash), and a first-byte selector for
// targets that cover several readers.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <unistd.h>

namespace skiff::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void property_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property does not hold: %s\n", file, line, what);
  std::abort();
}

// Takes the first byte of `input` as a choice among `count` and drops it.
inline unsigned take_choice(std::string_view& input, unsigned count) {
  if (input.empty()) return 0;
  const auto byte = static_cast<unsigned char>(input.front());
  input.remove_prefix(1);
  return byte % count;
}

// Takes up to `count` leading bytes of `input` as a big-endian number and drops them.
inline std::uint64_t take_big_endian(std::string_view& input, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count && !input.empty(); ++i) {
    value = value << 8 | static_cast<unsigned char>(input.front());
    input.remove_prefix(1);
  }
  return value;
}

// A fresh temporary folder for targets that read and write files, removed with its contents
// when the process ends normally.
class ScratchFolder {
 public:
  explicit ScratchFolder(const char* prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) property_failed("a scratch folder can be made", __FILE__, __LINE__);
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace skiff::fuzz

#define SKIFF_FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::skiff::fuzz::property_failed(#condition, __FILE__, __LINE__))
