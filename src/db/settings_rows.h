#pragma once

// The sixteen user settings stored one key per row of the settings table.

#include <optional>
#include <string>
#include <string_view>

#include "db/database.h"
#include "models/settings.h"
#include "util/result.h"

namespace skiff {

// The defaults (with a fresh random device id) overlaid with every stored row by its key's rule.
// Any failure to read the rows, a failing step included, is a failure: callers load, change and
// save the whole record, so a partial record must never pass for the stored one.
Result<Settings> load_settings(Database& db);

// Writes all sixteen keys in one transaction: the stored record is afterwards either the new one
// or, on failure, the old one; the connection is never left inside the transaction.
Status save_settings(Database& db, const Settings& settings);

// The stored value of one key, or none when it has no row; a failing step is a failure.
Result<std::optional<std::string>> get_setting_value(Database& db, std::string_view key);

}  // namespace skiff
