/*
 * Maps a request's method and path to a handler and the handler's result to an HTTP answer. The
 * connection loop calls find_route, awaits the handler and passes its result to route_answer, so
 * handlers deal in results and failure kinds, not status codes.
 */
#include "transfer/server/transfer_routes.h"

#include <array>

#include "transfer/receive/announcements.h"
#include "transfer/receive/chunk_receive.h"
#include "transfer/control/remote_control.h"
#include "transfer/server/request_checks.h"

namespace skiff {

namespace asio = boost::asio;

namespace {

// One row per route, so that a new route is one new line.
// clang-format off
constexpr std::array kRoutes{
    Route{"GET", "/health", &handle_health},
    Route{"HEAD", "/health", &handle_health},
    Route{"POST", "/text", &handle_text_message},
    Route{"POST", "/transfer-status", &handle_transfer_status},
    Route{"POST", "/probe", &handle_probe},
    Route{"POST", "/transfer-announce", &handle_transfer_announce},
    Route{"POST", "/chunk", &handle_chunk},
    Route{"POST", "/transfer-control", &handle_transfer_control},
};
// clang-format on

}  // namespace

std::span<const Route> transfer_routes() {
  return kRoutes;
}

const Route* find_route(std::string_view method, std::string_view path) {
  for (const Route& route : kRoutes) {
    if (route.method == method && route.path == path) return &route;
  }
  return nullptr;
}

RouteAnswer route_answer(const RouteResult& result) {
  if (result) return {200, *result, true};
  switch (result.error().kind) {
    case ErrorKind::kNotFound: return {404, "Not Found", true};
    // Paused and canceled close the connection, so the rest of a body need not be drained to reach
    // a next request.
    case ErrorKind::kPaused: return {409, "Transfer Paused", false};
    case ErrorKind::kCanceled: return {410, "Transfer Canceled", false};
    case ErrorKind::kForbidden: return {403, result.error().text, true};
    default: return {500, result.error().text, true};
  }
}

asio::awaitable<RouteResult> handle_health(RouteInput& input) {
  // The work on the pool owns its copies of the pointer and the id, so it holds no reference into
  // the input.
  std::shared_ptr<TransferStore> store = input.context.database;
  std::string device_id = input.server_device_id;
  auto answer = [store, device_id] { return health_response(*store, device_id); };
  co_return co_await input.context.runtime.blocking->run(answer);
}

}  // namespace skiff
