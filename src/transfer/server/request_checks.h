#pragma once

// The small checks and answers that the transfer server's routes share: the health answer and
// the two rules that merge a peer's transfer status into the local copy of a
// message. The rule for peer-supplied ids is models/ids.h; the checks of a manifest and of an
// announced file are transfer/manifest.h.

#include <cstdint>
#include <string>
#include <string_view>

#include "models/ids.h"
#include "models/peer_messages.h"
#include "models/protocol.h"
#include "models/records.h"
#include "transfer/wire/http_framing.h"
#include "transfer/transfer_store.h"
#include "util/result.h"

namespace skiff {

// The compact JSON of this instance's DeviceHealth. Blocks on the store (run it on the pool);
// a failed settings read is the failure.
Result<std::string> health_response(TransferStore& database, std::string_view local_device_id);

// True when the peer's status is answered "ok" without being applied: it would move a finished
// transfer anywhere but back to "pending", or resume a paused one.
bool ignores_remote_status(std::string_view local_status, std::string_view remote_status);

// Merges the peer's status, progress, speed and error into the message in place.
void apply_remote_status(ChatMessage& message, const RemoteTransferStatus& remote);

}  // namespace skiff
