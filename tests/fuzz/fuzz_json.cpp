// The strict JSON reader on arbitrary bytes: skipping one value and the end check never read
// outside the input, every failure has a text, and a positioned failure points inside the
// input's lines.
#include <algorithm>

#include "fuzz_support.h"
#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace skiff;
  const std::string_view bytes = fuzz::as_text(data, size);
  json::Cursor cursor(bytes, json::Source::kText);
  auto failure = cursor.skip_value();
  if (!failure) failure = cursor.end();
  if (!failure) return 0;
  SKIFF_FUZZ_CHECK(!json::to_text(*failure, json::Source::kText).empty());
  if (failure->positioned) {
    const auto lines = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')) + 1;
    SKIFF_FUZZ_CHECK(failure->line >= 1 && failure->line <= lines);
    SKIFF_FUZZ_CHECK(failure->column <= bytes.size() + 1);
  }
  return 0;
}
