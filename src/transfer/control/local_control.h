#pragma once

// This instance's own pause, resume, cancel and retry of a file transfer in either direction:
// the local marks and job flags, the message's status, the action queued for the peer, and for an
// outgoing file the status pushed and, where the job must run again, a new run.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "transfer/transfer_manager.h"
#include "util/result.h"

namespace skiff {

inline constexpr const char* kTransferNotFound = "Transfer not found";

// `action` is "pause", "resume", "cancel" or "retry". Fails with "Transfer not found" for a
// message that is not a file transfer of this run (or whose peer is unknown), and with
// "Unsupported transfer control action" for any other word.
boost::asio::awaitable<Status> apply_local_control(std::shared_ptr<TransferManager> manager, std::string message_id,
                                                   std::string action);

}  // namespace skiff
