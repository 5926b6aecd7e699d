#pragma once

// One lookup or change of one of the transfer manager's tables, each under that table's own
// lock, which is released before anything else is awaited.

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
