/*
 * Reads one page of chat_messages together with totals over each row that matches the same filter.
 * The entry point bounds the offset and limit, turns the search text into a LIKE pattern and hands
 * all three to read_page, which runs a totals statement and then a page statement on the one
 * locked connection. A database error at either stage travels up as an SqlResult and becomes the
 * public error type at the entry point. The filter text is shared by both statements, so counts
 * and rows describe the same selection.
 */
#include "db/history_page.h"

#include <algorithm>
#include <limits>
#include <string>

#include "db/detail/rows.h"
#include "db/detail/sqlite.h"
#include "util/text.h"

namespace skiff {

namespace {

// The offset is bound as a signed 64-bit value, so a larger one would turn negative in the cast.
constexpr std::uint64_t kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The search text matched literally: the escape character first, then the two wildcards.
std::string like_pattern(std::string_view text) {
  std::string pattern = "%";
  for (char c : text) {
    // With the ESCAPE clause in read_page, 50%_a becomes %50\%\_a% and matches only that text. The
    // backslash needs escaping too, or one typed by the user would change the meaning of the
    // character after it.
    if (c == '\\' || c == '%' || c == '_') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

struct Totals {
  std::uint64_t total_count = 0;
  std::uint64_t sent_count = 0;
  std::uint64_t received_count = 0;
  std::uint64_t total_size = 0;
};

// A plain cast would turn -1 into 2^64 - 1, so negative values become 0 first.
std::uint64_t non_negative(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// The size total is summed in two halves, the high 32 bits and the low 32 bits of each size, so
// that the sums stay far from the 64-bit range (SQLite's SUM fails the whole statement on an
// overflow, and announced sizes add up without a bound). Put together here exactly and clamped
// to 0 .. 2^64 - 1.
std::uint64_t saturating_size(std::int64_t high_sum, std::int64_t low_sum) {
  // low_sum is never negative (each low half is); carry its upper part into the high sum.
  std::int64_t high = 0;
  // Two sizes of 4294967295 give high_sum 0 and low_sum 8589934590. The carry is 1 and the
  // remaining low part 4294967294, which join to 8589934590 again.
  if (__builtin_add_overflow(high_sum, low_sum >> 32, &high)) return std::numeric_limits<std::uint64_t>::max();
  const auto low = static_cast<std::uint64_t>(low_sum) & 0xFFFF'FFFFu;
  // Negative sizes can pull the total below zero: a single size of -1 splits into -1 and
  // 4294967295, so high stays -1 and the answer is 0.
  if (high < 0) return 0;
  // A high part wider than 32 bits would lose its top bits in the shift below.
  if (high > 0xFFFF'FFFF) return std::numeric_limits<std::uint64_t>::max();
  return (static_cast<std::uint64_t>(high) << 32) | low;
}

// Column positions follow the SELECT list in read_page, so the two must change together. A step
// without a row yields zero totals, not a failure.
detail::SqlResult<Totals> read_history_totals(detail::Statement& statement) {
  auto row = statement.step();
  if (!row) return detail::sql_fail(row.error());
  Totals totals;
  if (!*row) return totals;
  totals.total_count = non_negative(statement.column_int64(0));
  totals.sent_count = non_negative(statement.column_int64(1));
  totals.received_count = non_negative(statement.column_int64(2));
  totals.total_size = saturating_size(statement.column_int64(3), statement.column_int64(4));
  return totals;
}

detail::SqlResult<HistoryPage> read_page(detail::Connection& connection, std::int64_t offset, std::int64_t limit,
                                         const std::optional<std::string>& pattern) {
  // The doubled backslash is C++ escaping; SQLite sees one, the same character like_pattern puts
  // before wildcards.
  const char* filter = pattern ? "WHERE file_name LIKE ? ESCAPE '\\'\n" : "";
  Totals totals;
  {
    // SUM over no rows is NULL, hence the COALESCE to 0 when nothing matches. The enclosing block
    // ends this statement's life before the page statement is prepared.
    std::string sql =
        "SELECT COUNT(*),\n"
        "       COALESCE(SUM(CASE WHEN direction = 'send' THEN 1 ELSE 0 END), 0),\n"
        "       COALESCE(SUM(CASE WHEN direction = 'receive' THEN 1 ELSE 0 END), 0),\n"
        "       COALESCE(SUM(file_size >> 32), 0),\n"
        "       COALESCE(SUM(file_size & 4294967295), 0)\n"
        "FROM chat_messages\n";
    sql += filter;
    auto statement = connection.prepare(sql);
    if (!statement) return detail::sql_fail(statement.error());
    if (pattern) {
      if (auto bound = statement->bind_text(1, *pattern); !bound) return detail::sql_fail(bound.error());
    }
    auto read = read_history_totals(*statement);
    if (!read) return detail::sql_fail(read.error());
    totals = *read;
  }

  std::string sql(detail::kSelectChatMessageColumns);
  sql += "FROM chat_messages\n";
  sql += filter;
  sql += "ORDER BY timestamp DESC\nLIMIT ? OFFSET ?";
  auto statement = connection.prepare(sql);
  if (!statement) return detail::sql_fail(statement.error());
  // Placeholder numbers depend on the filter: with a pattern it takes 1, the limit 2 and the
  // offset 3; without one the limit takes 1 and the offset 2.
  int next = 1;
  if (pattern) {
    if (auto bound = statement->bind_text(next++, *pattern); !bound) return detail::sql_fail(bound.error());
  }
  if (auto bound = statement->bind_int64(next++, limit); !bound) return detail::sql_fail(bound.error());
  if (auto bound = statement->bind_int64(next++, offset); !bound) return detail::sql_fail(bound.error());
  auto rows = detail::read_chat_message_rows_checked(*statement);
  if (!rows) return detail::sql_fail(rows.error());

  HistoryPage page;
  page.messages = std::move(*rows);
  page.total_count = totals.total_count;
  page.sent_count = totals.sent_count;
  page.received_count = totals.received_count;
  page.total_size = totals.total_size;
  // Offset 40 with 20 rows read and 61 in total gives 60 < 61, so more follow. An offset past the
  // end reads no rows and gives false. The sum cannot wrap, as the offset is at most 2^63 - 1 and
  // the limit 200.
  page.has_more = static_cast<std::uint64_t>(offset) + page.messages.size() < page.total_count;
  return page;
}

}  // namespace

Result<HistoryPage> query_history_page(Database& db, std::uint64_t offset, std::uint64_t limit,
                                       std::optional<std::string_view> query) {
  // Held until the function returns, so it covers both statements of read_page.
  detail::LockedConnection connection(db);
  offset = std::min(offset, kMaxOffset);
  limit = std::clamp<std::uint64_t>(limit, 1, kHistoryPageMaxLimit);
  std::optional<std::string> pattern;
  if (query) {
    std::string_view trimmed = trim_unicode_whitespace(*query);
    if (!trimmed.empty()) pattern = like_pattern(trimmed);
  }
  auto page = read_page(*connection, static_cast<std::int64_t>(offset), static_cast<std::int64_t>(limit), pattern);
  if (!page) return tl::unexpected(page.error().to_error());
  return std::move(*page);
}

}  // namespace skiff
