/*
 * Converts the Settings record to and from text rows of key and value. Loading starts from the
 * defaults and lets each stored row overwrite its field, with unusable text replaced by a fallback
 * instead of failing the load. Saving turns the fields back into text and writes them in one
 * transaction. The key strings in apply_setting and in save_settings must stay in step, since a
 * key present in only one of them would not survive a save and a load.
 */
#include "db/settings_rows.h"

#include <cstdint>
#include <limits>

#include "db/detail/rows.h"
#include "db/detail/sqlite.h"
#include "models/protocol.h"
#include "util/decimal.h"

namespace skiff {

namespace {

// Text that is not a decimal 16-bit number, a port below the lowest allowed one and the discovery
// port itself all give the default port. For example, "70000" does not fit 16 bits and falls back.
std::uint16_t parse_transfer_port(std::string_view text) {
  auto port = parse_decimal<std::uint16_t>(text);
  if (port && *port >= kLowestTransferPort && *port != kDiscoveryPort) return *port;
  return kDefaultTransferPort;
}

// The comparison is exact: "True" and "1" read as false, even for a setting whose default is true.
bool parse_flag(std::string_view text) {
  return text == "true";
}

// Writes the spelling that parse_flag recognises. The returned pointers are string literals, so
// they stay valid after the call.
const char* flag_text(bool value) {
  return value ? "true" : "false";
}

// Overwrites the one field that belongs to the key. The value is taken by value so that text
// fields can take over its storage. A speed_limit that does not parse becomes 0, not the default,
// and a language other than "zh" becomes "en".
void apply_setting(Settings& s, std::string_view key, std::string value) {
  if (key == "device_id")
    s.device_id = std::move(value);
  else if (key == "device_name")
    s.device_name = std::move(value);
  else if (key == "download_path")
    s.download_path = std::move(value);
  else if (key == "speed_limit")
    s.speed_limit = parse_decimal<std::uint64_t>(value).value_or(0);
  else if (key == "transfer_port")
    s.transfer_port = parse_transfer_port(value);
  else if (key == "auto_start")
    s.auto_start = parse_flag(value);
  else if (key == "notification")
    s.notification = parse_flag(value);
  else if (key == "theme")
    s.theme = std::move(value);
  else if (key == "language")
    s.language = value == "zh" ? "zh" : "en";
  else if (key == "android_storage_mode")
    s.android_storage_mode = std::move(value);
  else if (key == "auto_save_images_to_gallery")
    s.auto_save_images_to_gallery = parse_flag(value);
  else if (key == "android_custom_directory_uri")
    s.android_custom_directory_uri = std::move(value);
  else if (key == "android_custom_directory_name")
    s.android_custom_directory_name = std::move(value);
  else if (key == "android_keep_screen_awake")
    s.android_keep_screen_awake = parse_flag(value);
  else if (key == "android_haptics")
    s.android_haptics = parse_flag(value);
  else if (key == "android_wifi_only")
    s.android_wifi_only = parse_flag(value);
  // Keys of other programs or later versions are left alone.
}

}  // namespace

namespace detail {

// Works on a connection the caller already holds and opens no transaction of its own, so
// save_settings can group many calls. Replacing the old row relies on key being unique in the
// table; otherwise a second row would be added.
SqlStatus save_setting_value(Connection& connection, std::string_view key, std::string_view value) {
  auto statement = connection.prepare("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)");
  if (!statement) return sql_fail(statement.error());
  if (auto bound = statement->bind_text(1, key); !bound) return bound;
  if (auto bound = statement->bind_text(2, value); !bound) return bound;
  return statement->run();
}

}  // namespace detail

Result<Settings> load_settings(Database& db) {
  detail::LockedConnection connection(db);
  // The defaults come first, so a key without a row keeps its default and an empty table yields
  // the defaults unchanged.
  Settings settings = default_settings();
  auto statement = connection->prepare("SELECT key, value FROM settings");
  if (!statement) return tl::unexpected(statement.error().to_error());
  for (;;) {
    auto row = statement->step();
    if (!row) return tl::unexpected(row.error().to_error());
    // A successful step without a row is the normal end of the result; a failed step was already
    // returned above.
    if (!*row) break;
    auto key = statement->column_text(0);
    if (!key) return tl::unexpected(key.error().to_error());
    auto value = statement->column_text(1);
    if (!value) return tl::unexpected(value.error().to_error());
    apply_setting(settings, *key, std::move(*value));
  }
  return settings;
}

Status save_settings(Database& db, const Settings& s) {
  detail::LockedConnection connection(db);
  // An immediate transaction claims SQLite's write lock at the start, so a conflict with another
  // writer shows up here and not halfway through the rows.
  auto transaction = detail::Transaction::begin_immediate(*connection);
  if (!transaction) return tl::unexpected(transaction.error().to_error());

  // Numbers are written in the decimal form that parse_decimal reads back. The port and language
  // rules are applied on loading, not here.
  const std::pair<const char*, std::string> rows[] = {
      {"device_id", s.device_id},
      {"device_name", s.device_name},
      {"download_path", s.download_path},
      {"speed_limit", std::to_string(s.speed_limit)},
      {"transfer_port", std::to_string(s.transfer_port)},
      {"auto_start", flag_text(s.auto_start)},
      {"notification", flag_text(s.notification)},
      {"theme", s.theme},
      {"language", s.language},
      {"android_storage_mode", s.android_storage_mode},
      {"auto_save_images_to_gallery", flag_text(s.auto_save_images_to_gallery)},
      {"android_custom_directory_uri", s.android_custom_directory_uri},
      {"android_custom_directory_name", s.android_custom_directory_name},
      {"android_keep_screen_awake", flag_text(s.android_keep_screen_awake)},
      {"android_haptics", flag_text(s.android_haptics)},
      {"android_wifi_only", flag_text(s.android_wifi_only)},
  };
  for (const auto& [key, value] : rows) {
    if (auto saved = detail::save_setting_value(*connection, key, value); !saved) {
      // Undoes the rows already written: if the fifth key fails, the first four return to their
      // old values as well.
      transaction->rollback();
      return tl::unexpected(saved.error().to_error());
    }
  }
  if (auto committed = transaction->commit(); !committed) return tl::unexpected(committed.error().to_error());
  return {};
}

// Returns the stored text as it is, without the defaults or parsing rules of load_settings. A
// transfer_port stored as "abc" comes back as "abc" here, while load_settings gives the default
// port.
Result<std::optional<std::string>> get_setting_value(Database& db, std::string_view key) {
  detail::LockedConnection connection(db);
  auto statement = connection->prepare("SELECT value FROM settings WHERE key = ?");
  if (!statement) return tl::unexpected(statement.error().to_error());
  if (auto bound = statement->bind_text(1, key); !bound) return tl::unexpected(bound.error().to_error());
  auto row = statement->step();
  if (!row) return tl::unexpected(row.error().to_error());
  // An empty optional inside a successful result keeps a missing key apart from a database
  // failure.
  if (!*row) return std::optional<std::string>();
  auto value = statement->column_text(0);
  if (!value) return tl::unexpected(value.error().to_error());
  return std::optional<std::string>(std::move(*value));
}

}  // namespace skiff
