#pragma once

// The transfer server: a listener on the transfer port, its accept loop with the connection
// limit, and one task per connection that serves requests one after the other. A start on a
// new port binds the new listener first and then stops the old accept loop; connections that
// are open at that moment stay open until they end.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "transfer/server/connection_slots.h"
#include "transfer/transfer_manager.h"
#include "util/result.h"
#include "util/stop_signal.h"

namespace skiff {

inline constexpr int kSocketBufferBytes = 4'194'304;

// Starts the server on `port`, or moves it there. Success at once when it already runs there.
boost::asio::awaitable<Status> start_transfer_server(std::shared_ptr<TransferManager> manager, std::uint16_t port);
// The same with the transfer port of the stored settings.
boost::asio::awaitable<Status> start_transfer_server_from_settings(std::shared_ptr<TransferManager> manager);

// A failed bind becomes "Failed to bind transfer server on port P", the system's failure kept as
// its cause ("Address already in use (os error 98)").
Result<boost::asio::ip::tcp::acceptor> bind_error_context(Result<boost::asio::ip::tcp::acceptor> bound,
                                                          std::uint16_t port);

// No-delay, then 4 MiB send and receive buffers; what the system refuses is skipped.
void set_socket_options(boost::asio::ip::tcp::socket& socket);

// What one successful start hands its accept loop.
struct TransferServerInstance {
  std::shared_ptr<boost::asio::ip::tcp::acceptor> listener;
  std::uint16_t port = 0;
  StopReceiver stop;
  std::shared_ptr<ConnectionSlots> connection_slots;
  std::shared_ptr<AsyncShared<std::filesystem::path>> receive_dir;
  TransferTaskContext context;
  std::string server_device_id;
  TransferServerOptions options;
};

boost::asio::awaitable<void> accept_transfer_connections(TransferServerInstance instance);

boost::asio::awaitable<void> handle_transfer_connection(boost::asio::ip::tcp::socket socket,
                                                        boost::asio::ip::tcp::endpoint peer,
                                                        ConnectionSlots::Entry entry,
                                                        TransferTaskContext context,
                                                        std::shared_ptr<AsyncShared<std::filesystem::path>> receive_dir,
                                                        std::string server_device_id, TransferServerOptions options);

}  // namespace skiff
