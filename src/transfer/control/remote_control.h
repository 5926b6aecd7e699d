#pragma once

// POST "/transfer-control": the peer's pause, resume, cancel or retry of a transfer, applied here.

#include <boost/asio/awaitable.hpp>

#include "transfer/server/transfer_routes.h"

namespace skiff {

// Sets the marks and the job's flags, drops the receive state of a paused or canceled incoming
// file (and discards its partial download on cancel), sets the new status, and for "retry" of a
// file this instance sends runs the job again with a fresh JobControl. Answers "ok".
boost::asio::awaitable<RouteResult> handle_transfer_control(RouteInput& input);

}  // namespace skiff
