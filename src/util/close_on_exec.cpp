/*
 * Waits until the listener is readable, then calls accept4 directly so that the flags are set as
 * the descriptor is created, and hands the descriptor to an asio socket. Failures come back in ec
 * beside an unopened socket.
 */
#include "util/close_on_exec.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace skiff {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<AcceptedSocket> accept_close_on_exec(tcp::acceptor& acceptor, asio::any_io_executor executor) {
  for (;;) {
    auto [wait_ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (wait_ec) co_return AcceptedSocket{wait_ec, tcp::socket(executor)};
    // SOCK_NONBLOCK applies to the new connection, not to the listener.
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // Gone between the wake-up and the accept (another waiter, a peer's reset): wait again.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR || errno == EPROTO) {
        continue;
      }
      co_return AcceptedSocket{boost::system::error_code(errno, boost::system::system_category()),
                               tcp::socket(executor)};
    }
    AcceptedSocket accepted{{}, tcp::socket(executor)};
    boost::system::error_code protocol_ec;
    const tcp::endpoint local = acceptor.local_endpoint(protocol_ec);
    accepted.socket.assign(protocol_ec ? tcp::v4() : local.protocol(), fd, accepted.ec);
    // A failed assign leaves the descriptor without an owner, so it would leak without this close.
    if (accepted.ec) ::close(fd);
    co_return accepted;
  }
}

}  // namespace skiff
