#pragma once

// One page of the history list over all devices, with totals over every matching row.

#include <cstdint>
#include <optional>
#include <string_view>

#include "db/database.h"
#include "models/records.h"
#include "util/result.h"

namespace skiff {

inline constexpr std::uint64_t kHistoryPageMaxLimit = 200;

// Newest first, skipping `offset` rows. An offset above the largest signed 64-bit value counts as
// that value; a limit of 0 counts as 1 and one above 200 as 200. The query is trimmed of Unicode
// white space; an empty one means no filter, otherwise file_name must contain it literally.
// Totals and page come from the same state of the table; any database failure is a failure.
Result<HistoryPage> query_history_page(Database& db, std::uint64_t offset, std::uint64_t limit,
                                       std::optional<std::string_view> query);

}  // namespace skiff
