#pragma once

// The completion token of an asynchronous operation whose failure is a value to look at, not an
// exception: `auto [ec, n] = co_await socket.async_read_some(buffer, kAwait);`.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace skiff {

inline constexpr auto kAwait = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace skiff
