/*
 * Turns one JSON value into the variant alternative its declared kind calls for. Kinds that allow
 * null are settled first, an absent key of the others is reported as missing, and what remains
 * goes to the reader for its type. Plain texts, numbers and lists are written back to JSON text
 * and read again by the strict cursor, whose errors become the fault's description.
 */
#include "commands/arguments.h"

#include <nlohmann/json.hpp>

#include "util/json.h"
#include "util/json_record.h"

namespace skiff {

namespace {

using Fault = tl::unexpected<ArgumentFault>;

// Wraps a reader's message as a fault with `missing` false, so the dispatcher can tell a wrong
// value from an absent key.
Fault described(std::string text) { return Fault(ArgumentFault{false, std::move(text)}); }

// Reads an already parsed value with the strict reader's own value rules (integers told from
// floats, ranges checked), so the descriptions match those of every other record.
template <class V>
tl::expected<V, ArgumentFault> read_strict(const nlohmann::json& value) {
  // The `replace` handler matters: with the default one, `dump` throws on a string that is not
  // valid UTF-8, whereas here the bad bytes become U+FFFD and the value is still read.
  const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  json::Cursor in(text, json::Source::kValue);
  V out{};
  if (auto e = json::read_value(in, out)) return described(json::to_text(*e, json::Source::kValue));
  return out;
}

tl::expected<std::vector<std::string>, ArgumentFault> read_texts(const nlohmann::json& value) {
  const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  json::Cursor in(text, json::Source::kValue);
  std::vector<std::string> out;
  auto e = json::read_list(in, out, [](json::Cursor& c, std::string& element) { return json::read_value(c, element); });
  if (e) return described(json::to_text(*e, json::Source::kValue));
  return out;
}

tl::expected<std::vector<TransferAnnouncedFile>, ArgumentFault> read_announced_files(const nlohmann::json& value) {
  if (!value.is_array()) {
    const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    json::Cursor in(text, json::Source::kValue);
    return described(json::to_text(in.invalid_type_here("a sequence"), json::Source::kValue));
  }
  std::vector<TransferAnnouncedFile> files;
  files.reserve(value.size());
  for (const auto& element : value) {
    auto file = transfer_announced_file_from_value(element);
    // The first bad element ends the read, and the files read before it are dropped.
    if (!file) return described(file.error().text);
    files.push_back(std::move(*file));
  }
  return files;
}

}  // namespace

tl::expected<ArgValue, ArgumentFault> read_argument(ArgKind kind, const nlohmann::json* value) {
  const bool none = value == nullptr || value->is_null();
  switch (kind) {
    case ArgKind::kTextOrNull: {
      if (none) return ArgValue(std::optional<std::string>());
      auto text = read_strict<std::string>(*value);
      if (!text) return Fault(text.error());
      // The explicit `std::optional` selects the optional alternative. A bare string would be
      // stored as plain text, and `CommandCall::text_or_null` would then throw from `std::get`.
      return ArgValue(std::optional<std::string>(std::move(*text)));
    }
    case ArgKind::kTextsOrNull: {
      if (none) return ArgValue(std::optional<std::vector<std::string>>());
      auto texts = read_texts(*value);
      if (!texts) return Fault(texts.error());
      return ArgValue(std::optional<std::vector<std::string>>(std::move(*texts)));
    }
    default:
      break;
  }
  // Only an absent key counts as missing. An explicit null is a present value and goes on to the
  // reader of its kind, so null for `kU64` is judged by the strict number reader.
  if (value == nullptr) return Fault(ArgumentFault{true, {}});
  switch (kind) {
    case ArgKind::kText: {
      auto text = read_strict<std::string>(*value);
      if (!text) return Fault(text.error());
      return ArgValue(std::move(*text));
    }
    case ArgKind::kU64: {
      auto number = read_strict<std::uint64_t>(*value);
      if (!number) return Fault(number.error());
      return ArgValue(*number);
    }
    case ArgKind::kTexts: {
      auto texts = read_texts(*value);
      if (!texts) return Fault(texts.error());
      return ArgValue(std::move(*texts));
    }
    case ArgKind::kSettings: {
      auto settings = settings_from_json(*value);
      if (!settings) return described(settings.error().text);
      return ArgValue(std::move(*settings));
    }
    case ArgKind::kAnnouncedFiles: {
      auto files = read_announced_files(*value);
      if (!files) return Fault(files.error());
      return ArgValue(std::move(*files));
    }
    case ArgKind::kTextOrNull:
    case ArgKind::kTextsOrNull:
      break;
  }
  return described("unknown argument kind");
}

}  // namespace skiff
