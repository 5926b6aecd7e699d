#pragma once

// Sockets that no child process inherits. The web engine starts its helper processes with
// every descriptor that is not close-on-exec, so a listener or a connection opened the plain
// way would stay open in them after we close it. Every socket of the back end is opened or
// accepted through here, with the flag set atomically, never by a later fcntl.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace skiff {

// Opens `socket` (a socket or an acceptor) for `protocol` with SOCK_CLOEXEC; `ec` tells the
// failure. The socket must not be open yet.
template <class Socket, class Protocol>
void open_close_on_exec(Socket& socket, const Protocol& protocol, boost::system::error_code& ec) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
    return;
  }
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
}

struct AcceptedSocket {
  boost::system::error_code ec;
  boost::asio::ip::tcp::socket socket;
};

// Waits for one connection on `acceptor` and accepts it with accept4(SOCK_CLOEXEC), the
// socket bound to `executor`. A closed or cancelled acceptor ends the wait with its error.
boost::asio::awaitable<AcceptedSocket> accept_close_on_exec(boost::asio::ip::tcp::acceptor& acceptor,
                                                            boost::asio::any_io_executor executor);

}  // namespace skiff
