#pragma once

// Every peer that delivers a text, probes a file or announces files is remembered as a saved
// device, with the name, kind, address and port it reports; a peer that comes back under a new
// id on the same address takes over the old device's conversation.

#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "models/protocol.h"
#include "models/records.h"
#include "transfer/wire/http_framing.h"
#include "transfer/transfer_manager.h"

namespace skiff {

inline constexpr std::size_t kMaxSenderNameChars = 128;
inline constexpr std::uint16_t kLowestPeerPort = 1024;

// The record the headers describe (alias and favourite not yet taken over).
Device sender_device_from_headers(const RequestHeaders& headers, const std::string& peer_ip,
                                  const std::string& sender_id);
// "x-device-port" as a port, or 7891 when absent, malformed, below 1024 or the discovery port.
std::uint16_t sender_port_from_header(const RequestHeaders& headers);

// Blocking. Saves the sender `built` describes, keeping the alias and favourite flag of its saved
// row and taking over a device saved under another id at the same address; a failure is written
// to the console. Writes nothing when the last save of this sender came from the same record
// (its last-seen second too) and no device row was written since, by anyone: the save would
// write what it wrote then, and found no other device to take over then either. Answers false
// only for such a repeat.
bool record_sender_device(TransferStore& store, Console& console, SavedSenders& senders, Device built);

// Saves the sender and emits "devices-changed", also after a repeat; never fails the request.
// Runs to its end before the caller goes on. `then`, when given, runs on the blocking pool in the
// same step, right after the save (also when there is nothing to save), so that a caller's next
// storage step costs no hand-off of its own.
boost::asio::awaitable<void> remember_sender_device(RequestHeaders headers, std::string peer_ip, std::string sender_id,
                                                    TransferTaskContext context, std::function<void()> then = {});

}  // namespace skiff
