// Storage queries on a database of 100,000 messages over 50 devices: the per-device conversation,
// the search, and a history page with and without a query. Each should answer within 50 ms.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "db/chat_messages.h"
#include "db/database.h"
#include "db/history_page.h"

namespace {

constexpr int kMessages = 100'000;
constexpr int kDevices = 50;

std::filesystem::path g_folder;
std::shared_ptr<skiff::Database> g_db;

// The modulo lets callers pass a counter that keeps growing: 0 and 50 both give "device-0".
std::string device_id(int i) {
  return "device-" + std::to_string(i % kDevices);
}

// Rows go in through one transaction of a separate connection: filling is not what is measured.
bool fill(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE a missing file is an error, so open_database must already have made
  // the file and its chat_messages table.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return false;
  const char* kinds[] = {"document", "image", "video", "archive", "text"};
  const char* words[] = {"report", "holiday", "invoice", "scan", "notes", "draft", "photo", "backup"};
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  // The INSERT names no columns, so its 13 values must match the table's columns in number and
  // order. The literals shift the count: binding 8 lands in column 9 and binding 9 in column 13.
  sqlite3_prepare_v2(db, "INSERT INTO chat_messages VALUES (?, ?, ?, ?, ?, ?, ?, 'completed', ?, 100.0, 0, '', ?)", -1,
                     &insert, nullptr);
  for (int i = 0; i < kMessages; ++i) {
    std::string id = "msg-" + std::to_string(i);
    // 7919 leaves 19 modulo 50 and shares no factor with it, so rows 0, 1, 2, 3 go to devices 0,
    // 19, 38, 7, and each device gets 2,000 messages scattered through the table. The product fits
    // an int up to about 271,000 rows.
    std::string device = device_id(i * 7919);
    std::string file_id = "file-" + std::to_string(i);
    const char* kind = kinds[i % 5];
    // The word changes every three rows: row 7 gives 7 / 3 = 2, hence "invoice-7.bin". About
    // 10,000 names contain "invoice", and about as many "report".
    std::string name = i % 5 == 4 ? "short text number " + std::to_string(i)
                                  : std::string(words[(i / 3) % 8]) + "-" + std::to_string(i) + ".bin";
    std::string file_path = "/home/user/Downloads/" + name;
    // SQLITE_TRANSIENT makes SQLite copy the text, since these strings end with the iteration. The
    // literals bound as SQLITE_STATIC outlive the statement and need no copy.
    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, device.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, file_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 4, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 5, i % 5 == 4 ? 0 : 1000 + i * 37);
    sqlite3_bind_text(insert, 6, kind, -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 7, i % 2 ? "send" : "receive", -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 8, 1'700'000'000'000LL + i * 1000LL);
    sqlite3_bind_text(insert, 9, file_path.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) return false;
    // A stepped statement must be reset before it takes new bindings. Old bindings survive the
    // reset, but each pass sets all nine again.
    sqlite3_reset(insert);
  }
  // sqlite3_close refuses with SQLITE_BUSY while a statement is open, so the statement goes first.
  sqlite3_finalize(insert);
  bool ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

void BM_GetMessagesForDevice(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    auto messages = skiff::get_messages_for_device(*g_db, device_id(i++));
    if (!messages) state.SkipWithError(messages.error().text.c_str());
    benchmark::DoNotOptimize(messages);
  }
}
BENCHMARK(BM_GetMessagesForDevice)->Unit(benchmark::kMillisecond);

void BM_SearchMessages(benchmark::State& state) {
  for (auto _ : state) {
    auto messages = skiff::search_messages(*g_db, "invoice");
    // Far more than 100 names contain the word, so this pins the size of the answer as well as its
    // success.
    if (!messages || messages->size() != 100) state.SkipWithError("unexpected search answer");
    benchmark::DoNotOptimize(messages);
  }
}
BENCHMARK(BM_SearchMessages)->Unit(benchmark::kMillisecond);

void BM_HistoryPage(benchmark::State& state) {
  for (auto _ : state) {
    auto page = skiff::query_history_page(*g_db, static_cast<std::uint64_t>(state.range(0)), 50, std::nullopt);
    // The total must cover the whole table, not just the 50 rows asked for.
    if (!page || page->total_count != kMessages) state.SkipWithError("unexpected page");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_HistoryPage)->Arg(0)->Arg(50'000)->Unit(benchmark::kMillisecond);

void BM_HistoryPageWithQuery(benchmark::State& state) {
  for (auto _ : state) {
    auto page = skiff::query_history_page(*g_db, static_cast<std::uint64_t>(state.range(0)), 50, "report");
    if (!page || page->total_count == 0) state.SkipWithError("unexpected page");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_HistoryPageWithQuery)->Arg(0)->Arg(5'000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string pattern = (std::filesystem::temp_directory_path() / "skiff-bench-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the folder's real name is in the pattern only after this
  // call.
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  g_folder = pattern;
  auto path = g_folder / skiff::kDatabaseFileName;
  int status = 1;
  if (auto db = skiff::open_database(path); !db) {
    std::fprintf(stderr, "%s\n", db.error().text.c_str());
  } else if (!fill(path)) {
    std::fprintf(stderr, "Failed to fill the benchmark database\n");
  } else {
    g_db = *db;
    benchmark::RunSpecifiedBenchmarks();
    status = 0;
  }
  // The handle from the if statement is already gone here; dropping this reference too comes
  // before the folder is deleted.
  g_db.reset();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(g_folder, ec);
  return status;
}
