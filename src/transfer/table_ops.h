#pragma once

// One lookup or change of one of the transfer manager's tables, each under that table's own
// lock, which is released before anything else is awaited.

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "transfer/transfer_manager.h"

namespace skiff {

inline boost::asio::awaitable<bool> holds_id(SharedIdSet set, std::string id) {
  auto access = co_await set->read();
  co_return access->count(id) != 0;
}

inline boost::asio::awaitable<void> set_mark(SharedIdSet set, std::string id, bool present) {
  auto access = co_await set->write();
  if (present) {
    access->insert(std::move(id));
  } else {
    access->erase(id);
  }
}

// A peer's "paused" status report that left before the peer saw a resume can arrive after the
// resume; a report is answered within the push time-out or given up, so one that arrives within
// this window after a resume may be such a straggler. The resume itself is the newer word.
inline constexpr std::chrono::milliseconds kResumeOutrunsPausedReports{5'000};

using ResumeTimes = SharedTable<std::chrono::steady_clock::time_point>;

// Records that the message was resumed here now; marks older than the window go on the way.
inline boost::asio::awaitable<void> note_resumed(ResumeTimes table, std::string id) {
  const auto now = std::chrono::steady_clock::now();
  auto access = co_await table->write();
  std::erase_if(*access, [&](const auto& entry) { return now - entry.second >= kResumeOutrunsPausedReports; });
  (*access)[std::move(id)] = now;
}

inline boost::asio::awaitable<bool> resumed_lately(ResumeTimes table, std::string id) {
  const auto now = std::chrono::steady_clock::now();
  auto access = co_await table->read();
  auto found = access->find(id);
  co_return found != access->end() && now - found->second < kResumeOutrunsPausedReports;
}

template <class Table, class Value>
boost::asio::awaitable<void> store_entry(Table table, std::string key, Value value) {
  auto access = co_await table->write();
  (*access)[std::move(key)] = std::move(value);
}

template <class Table>
boost::asio::awaitable<void> erase_entry(Table table, std::string key) {
  auto access = co_await table->write();
  access->erase(key);
}

}  // namespace skiff
