#pragma once

// Whether a message id that a peer names belongs to a message this instance holds. The control
// and status routes keep a pause or cancel mark only for such a message: a mark for an id that
// nothing here has would never be cleared, so a peer could grow the mark sets without bound.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "transfer/transfer_manager.h"

namespace skiff {

// True when the id is a valid transfer id and a job, a receive session, an in-memory message or
// a stored message has it. A failed database read counts as known, so that the route goes on and
// reports the read failure the way it always does.
boost::asio::awaitable<bool> is_known_message(const TransferTaskContext& context, std::string id);

}  // namespace skiff
