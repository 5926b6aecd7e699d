#pragma once

// The file transfers that the last run left unfinished end "failed" at start-up (the database
// marks them). Their peers hear it, as a status push of "failed" with the same error: a sender
// whose receiver was restarted shows the transfer failed at once and stops sending it (its retry
// runs it again), also when its own connections to the old process were left open, as after a
// restart behind a dropped link, where it would otherwise wait for those requests to time out;
// a receiver whose sender was restarted stops showing it as still arriving.

#include <chrono>
#include <vector>

#include "db/database.h"
#include "transfer/transfer_manager.h"
#include "util/stop_signal.h"

namespace skiff {

// How often the first notice to a device is tried before that device is given up: once, then
// after each of these waits (the network may come up after the program).
inline constexpr int kInterruptedNoticeRetries = 5;
inline constexpr std::chrono::milliseconds kInterruptedNoticeFirstWait{1000};  // doubled each time

// Starts one task per device (found among the saved devices; others are skipped) that pushes
// "failed" with kInterruptedTransferError for each of its transfers that is still failed here
// when its turn comes (one the peer has retried meanwhile is running again: a failure pushed
// then would stop the peer's new run). Until one push to a device has gone through, the first
// is tried again after 1, 2, 4, 8 and 16 seconds; a push that fails after that ends the device's
// task. Nothing is reported; the answer fires once every device's task has ended.
StopReceiver tell_peers_of_interrupted_transfers(const TransferTaskContext& context,
                                                 std::vector<InterruptedTransfer> transfers);

}  // namespace skiff
