#pragma once

// Announcing file descriptions to a peer ahead of sending them: one POST "/transfer-announce"
// with the device headers and the announcement as given.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "models/peer_messages.h"
#include "transfer/wire/http_client.h"
#include "util/result.h"

namespace skiff {

// Fails with the client's text when nothing came back within 12 s, and for an answer from 400
// to 599 with a text naming the status and the URL: "HTTP status 400 Bad Request for url
// (http://{ip}:{port}/transfer-announce)". Any other answer is a success; its body is not read.
boost::asio::awaitable<Status> post_announcement(std::shared_ptr<HttpClient> client, std::string ip,
                                                 std::uint16_t port, std::string own_device_name,
                                                 std::uint16_t own_port, TransferAnnouncement announcement);

}  // namespace skiff
