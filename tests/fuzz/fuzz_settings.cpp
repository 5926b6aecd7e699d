// The settings reader in both its forms (object and sixteen-value array) on whatever JSON the
// bytes parse to. A record that reads is written again and must read back unchanged.
#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "models/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace skiff;
  const auto value = nlohmann::json::parse(fuzz::as_text(data, size), nullptr, false);
  if (value.is_discarded()) return 0;
  Result<Settings> first = settings_from_json(value);
  if (!first) {
    SKIFF_FUZZ_CHECK(!first.error().text.empty());
    return 0;
  }
  const std::string written = settings_to_json(*first);
  const auto reparsed = nlohmann::json::parse(written, nullptr, false);
  SKIFF_FUZZ_CHECK(!reparsed.is_discarded() && reparsed.is_object());
  Result<Settings> again = settings_from_json(reparsed);
  SKIFF_FUZZ_CHECK(again.has_value() && *again == *first);
  return 0;
}
