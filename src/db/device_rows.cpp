/*
 * Stores saved peers in the devices table and folds rows together when one peer turns up under
 * several ids. Each operation takes the Database lock first and then works through prepared
 * statements, turning the first storage failure into the program's Error. Deletes and merges also
 * touch chat_messages, since a device's history hangs on its id. Merging by address gathers alias
 * and favourite mark from the matching rows before their history moves, and hands the combined
 * device back to the caller for saving.
 */
#include "db/device_rows.h"

#include "db/detail/rows.h"
#include "db/detail/sqlite.h"
#include "models/device_rules.h"

namespace skiff {

namespace {

// Must agree with normalize_device_type, whose result is what this expression is compared with. A
// stored 'Android' gives 'android'; other text, and NULL, gives 'desktop'.
constexpr const char* kSameKindSql = "CASE WHEN lower(device_type) = 'android' THEN 'android' ELSE 'desktop' END";

// A device with a file transfer that has not ended is still running under its own id (another
// instance on the same address, say): moving its messages would make its next chunk a stranger's.
// It is folded by a later merge, once its transfers have ended.
constexpr const char* kNoFileInFlightSql =
    "  AND NOT EXISTS (\n"
    "    SELECT 1 FROM chat_messages\n"
    "    WHERE chat_messages.device_id = devices.device_id\n"
    "      AND chat_messages.file_type != 'text'\n"
    "      AND chat_messages.status IN ('pending', 'transferring', 'paused')\n"
    "  )";

Error to_error(const StorageError& error) {
  return error.to_error();
}

// Older files hold NULL aliases (the column is nullable); NULL is no alias, like the empty text.
detail::SqlResult<std::string> alias_column(const detail::Statement& statement, int index) {
  if (statement.column_is_null(index)) return std::string();
  return statement.column_text(index);
}

}  // namespace

Status save_device(Database& db, const Device& d) {
  // Declared before the statement, so it is destroyed after it: the statement goes back to the
  // connection's cache while the lock is still held. The mutex is not recursive, so calling
  // another operation of this kind from here would deadlock.
  detail::LockedConnection connection(db);
  auto statement = connection->prepare(
      "INSERT OR REPLACE INTO devices\n"
      "(device_id, device_name, device_type, ip, port, last_seen, alias, is_favorite)\n"
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  if (!statement) return tl::unexpected(to_error(statement.error()));
  // The lambda lets the first failed bind skip the rest and the run, leaving one place to convert
  // the error. Temporaries such as the alias fallback are fine here because bind_text has SQLite
  // copy the bytes.
  auto result = [&]() -> detail::SqlStatus {
    if (auto r = statement->bind_text(1, d.device_id); !r) return r;
    if (auto r = statement->bind_text(2, d.device_name); !r) return r;
    if (auto r = statement->bind_text(3, normalize_device_type(d.device_type)); !r) return r;
    if (auto r = statement->bind_text(4, d.ip); !r) return r;
    if (auto r = statement->bind_int64(5, d.port); !r) return r;
    if (auto r = statement->bind_int64(6, d.last_seen); !r) return r;
    if (auto r = statement->bind_text(7, d.alias.value_or("")); !r) return r;
    if (auto r = statement->bind_int64(8, d.is_favorite ? 1 : 0); !r) return r;
    return statement->run();
  }();
  if (!result) return tl::unexpected(to_error(result.error()));
  return {};
}

Result<std::vector<Device>> load_devices(Database& db) {
  detail::LockedConnection connection(db);
  auto statement = connection->prepare(
      "SELECT device_id, device_name, device_type, ip, port, last_seen, alias, is_favorite\n"
      "FROM devices");
  if (!statement) return tl::unexpected(to_error(statement.error()));
  std::vector<Device> devices;
  for (;;) {
    // A short list would pass for every saved device: callers rewrite rows they do not find.
    auto row = statement->step();
    if (!row) return tl::unexpected(to_error(row.error()));
    if (!*row) break;
    Device device;
    auto id = statement->column_text(0);
    auto name = statement->column_text(1);
    auto kind = statement->column_text(2);
    auto ip = statement->column_text(3);
    auto alias = alias_column(*statement, 6);
    // All five reads are checked before any is dereferenced below, so one NULL in a required
    // column fails the whole load.
    for (const auto* text : {&id, &name, &kind, &ip, &alias}) {
      if (!*text) return tl::unexpected(to_error(text->error()));
    }
    device.device_id = std::move(*id);
    device.device_name = std::move(*name);
    // Normalised on reading too, so a row stored with another spelling still comes back in the
    // common form.
    device.device_type = normalize_device_type(*kind);
    device.ip = std::move(*ip);
    device.port = static_cast<std::uint16_t>(statement->column_int64(4));
    device.last_seen = statement->column_int64(5);
    if (!alias->empty()) device.alias = std::move(*alias);
    device.is_favorite = statement->column_int64(7) == 1;
    device.is_online = false;
    devices.push_back(std::move(device));
  }
  return devices;
}

Status delete_device_and_history(Database& db, std::string_view device_id) {
  detail::LockedConnection connection(db);
  // Messages go first: if the second delete fails, the device row is still there and the call can
  // be repeated.
  for (const char* sql : {"DELETE FROM chat_messages WHERE device_id = ?", "DELETE FROM devices WHERE device_id = ?"}) {
    auto statement = connection->prepare(sql);
    if (!statement) return tl::unexpected(to_error(statement.error()));
    if (auto bound = statement->bind_text(1, device_id); !bound) return tl::unexpected(to_error(bound.error()));
    if (auto ran = statement->run(); !ran) return tl::unexpected(to_error(ran.error()));
  }
  return {};
}

Status merge_device_id(Database& db, std::string_view old_id, std::string_view new_id) {
  // The move ends by deleting the old id's row, which with equal ids would be the device's own.
  if (old_id == new_id) return {};
  detail::LockedConnection connection(db);
  auto moved = detail::move_device_history(*connection, old_id, new_id, detail::MoveFailure::kStop);
  if (!moved) return tl::unexpected(to_error(moved.error()));
  return {};
}

Result<MergedDevice> merge_devices_by_address(Database& db, const Device& device) {
  detail::LockedConnection connection(db);
  MergedDevice merged{device, {}};
  merged.device.device_type = normalize_device_type(device.device_type);
  {
    // The inner block ends the query before the moves start, so no read is open on devices while
    // its rows are deleted.
    auto query = connection->prepare(std::string("SELECT device_id, alias, is_favorite FROM devices\n") +
                                     "WHERE device_id != ?\n" + "  AND ip = ?\n" + "  AND " + kSameKindSql +
                                     " = ?\n" + kNoFileInFlightSql);
    if (!query) return tl::unexpected(to_error(query.error()));
    if (auto r = query->bind_text(1, device.device_id); !r) return tl::unexpected(to_error(r.error()));
    if (auto r = query->bind_text(2, device.ip); !r) return tl::unexpected(to_error(r.error()));
    if (auto r = query->bind_text(3, merged.device.device_type); !r) return tl::unexpected(to_error(r.error()));
    for (;;) {
      // A failing step fails the merge before anything is moved: an unread match would keep
      // its alias and favourite flag out of the merged device.
      auto row = query->step();
      if (!row) return tl::unexpected(to_error(row.error()));
      if (!*row) break;
      auto alias = alias_column(*query, 1);
      if (!alias) return tl::unexpected(to_error(alias.error()));
      // The given device's own alias wins, then the first non-empty one in query order: with none
      // given and rows "", "Desk", "Lab", the result is "Desk".
      if (merged.device.alias.value_or("").empty() && !alias->empty()) merged.device.alias = std::move(*alias);
      // One marked row is enough to make the merged device a favourite, and a mark already set is
      // never cleared.
      if (!merged.device.is_favorite) merged.device.is_favorite = query->column_int64(2) != 0;
      auto id = query->column_text(0);
      if (!id) return tl::unexpected(to_error(id.error()));
      merged.removed_ids.push_back(std::move(*id));
    }
  }
  for (const std::string& removed : merged.removed_ids) {
    auto moved = detail::move_device_history(*connection, removed, device.device_id, detail::MoveFailure::kStop);
    if (!moved) return tl::unexpected(to_error(moved.error()));
  }
  return merged;
}

}  // namespace skiff
