#pragma once

// The route table of the transfer server and the route bodies. A route is a function of its
// input: the frame reads the head, calls the route and writes the answer that `route_answer`
// makes of its result. To add a route, write its handler and add one row to the table in
// transfer_routes.cpp.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "transfer/wire/http_framing.h"
#include "transfer/transfer_manager.h"
#include "util/result.h"

namespace skiff {

inline constexpr const char* kTextNotUtf8 = "Text message is not valid UTF-8";
inline constexpr const char* kMessageIdConflicts = "Message id conflicts with an existing record";
inline constexpr const char* kFailedToPersistText = "Failed to persist received text message";
inline constexpr const char* kFailedToReadStoredMessage = "Failed to read stored message";

// What the frame gives the selected route. The references stay valid while the route runs.
struct RouteInput {
  const RequestHeaders& headers;
  BufferedReader& reader;             // positioned on the first body byte
  std::string peer_ip;                // dotted IPv4, no port
  std::filesystem::path receive_dir;  // snapshot taken before the request line was read
  TransferTaskContext context;
  std::string server_device_id;
  TransferServerOptions options;
};

// Success carries the answer body; a failure's text chooses the status (see route_answer).
using RouteResult = Result<std::string>;
using RouteHandler = boost::asio::awaitable<RouteResult> (*)(RouteInput& input);

struct Route {
  std::string_view method;
  std::string_view path;
  RouteHandler handler;
};

std::span<const Route> transfer_routes();
// Method and path compared exactly; none for anything else (answered as "Not found").
const Route* find_route(std::string_view method, std::string_view path);

struct RouteAnswer {
  unsigned status;
  std::string body;
  bool keep_alive;
};
RouteAnswer route_answer(const RouteResult& result);

// GET and HEAD "/health".
boost::asio::awaitable<RouteResult> handle_health(RouteInput& input);
// POST "/text".
boost::asio::awaitable<RouteResult> handle_text_message(RouteInput& input);
// POST "/transfer-status".
boost::asio::awaitable<RouteResult> handle_transfer_status(RouteInput& input);

// "x-message-timestamp" as a signed 64-bit decimal with an optional sign; none otherwise.
std::optional<std::int64_t> parse_message_timestamp(std::string_view text);

}  // namespace skiff
