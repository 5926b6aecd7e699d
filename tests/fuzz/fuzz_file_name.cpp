// File-name sanitising on any bytes a peer may send as a name. The result, and the free
// numbered form chosen when the name is taken, must be one path component directly inside the
// receive folder: valid UTF-8, 1 to 255 bytes, no '/' or NUL, never "." or "..". The sanitised
// name never ends in a dot or a blank, also when it had to be shortened. Transfer ids reduced
// for side-file names keep only their safe characters.
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_support.h"
#include "transfer/receive/receive_files.h"
#include "util/text.h"

namespace {

void check_component(const std::string& name) {
  SKIFF_FUZZ_CHECK(!name.empty() && name.size() <= skiff::kMaxFileNameBytes);
  SKIFF_FUZZ_CHECK(skiff::is_valid_utf8(name));
  SKIFF_FUZZ_CHECK(name.find('/') == std::string::npos && name.find('\0') == std::string::npos);
  SKIFF_FUZZ_CHECK(name != "." && name != "..");
}

const std::filesystem::path& folder() {
  static const skiff::fuzz::ScratchFolder made("skiff-fuzz-name");
  return made.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace skiff;
  const std::string_view raw = fuzz::as_text(data, size);

  const std::string name = sanitize_file_name(raw);
  check_component(name);
  SKIFF_FUZZ_CHECK(!name.ends_with('.') && !name.ends_with(' '));

  const std::string id = sanitize_transfer_id(raw);
  SKIFF_FUZZ_CHECK(!id.empty() && id.size() <= 128);
  for (char c : id) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    SKIFF_FUZZ_CHECK(safe);
  }

  // The plain name is taken, so a numbered form has to be chosen.
  const std::filesystem::path taken = folder() / name;
  { std::ofstream(taken).put('x'); }
  const std::filesystem::path chosen = unique_download_path(folder(), raw);
  std::error_code ignored;
  std::filesystem::remove(taken, ignored);
  SKIFF_FUZZ_CHECK(chosen.parent_path() == folder());
  SKIFF_FUZZ_CHECK(chosen.filename().string() != name);
  check_component(chosen.filename().string());
  return 0;
}
