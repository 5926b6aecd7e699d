#pragma once

// Asks the receiving peer what it already holds of a file: POST "/probe" with the file's
// manifest. A successful probe also registers the file with the peer. Never retried here.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "models/peer_messages.h"
#include "transfer/wire/http_client.h"
#include "util/result.h"

namespace skiff {

// The peer's answer for a status in 200..299 (returned as it came, indexes unchecked). Fails
// with the client's text, with a text naming an unreadable or undecodable answer, or with the
// text of `require_success` ("Probe") for any other status.
boost::asio::awaitable<Result<ProbeResponse>> probe_transfer(std::shared_ptr<HttpClient> client, std::string ip,
                                                             std::uint16_t port, std::string device_name,
                                                             std::uint16_t local_port, TransferManifest manifest);

}  // namespace skiff
