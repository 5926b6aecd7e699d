#pragma once

// What every request of this instance to a peer shares: the peer's address, the device headers
// that name this instance, and the failure text of an answer that is not a success.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "models/peer_messages.h"
#include "models/protocol.h"
#include "transfer/wire/http_client.h"
#include "util/result.h"

namespace skiff {

inline constexpr std::chrono::milliseconds kProbeTimeout{12'000};
inline constexpr std::chrono::milliseconds kAnnounceTimeout{12'000};
inline constexpr std::chrono::milliseconds kTextTimeout{12'000};
inline constexpr std::chrono::milliseconds kChunkTimeout{300'000};
inline constexpr std::chrono::milliseconds kStatusPushTimeout{5'000};
inline constexpr std::chrono::milliseconds kControlTimeout{5'000};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// X-Device-Id, X-Device-Name (its UTF-8 bytes as they are), X-Device-Type, X-Device-Port.
HeaderList device_headers(std::string_view device_id, std::string_view device_name, std::uint16_t local_port);

// A POST to the peer with a JSON body ("Content-Type: application/json" after `headers`).
HttpRequest json_post(std::string ip, std::uint16_t port, std::string target, HeaderList headers, std::string json,
                      std::chrono::milliseconds timeout);

// The failure for an answer outside 200..299: "{label} failed: {code} {reason}", followed by
// ": " and the body trimmed of white space when that is not empty. An unreadable body counts as
// empty text; bytes that are not UTF-8 become replacement characters.
tl::unexpected<Error> require_success(const HttpResponse& response, std::string_view label);

inline bool is_success_status(unsigned status) {
  return status >= 200 && status <= 299;
}

// POST "/transfer-announce" with the device headers and the one file of `manifest`. Fails with the
// client's text, or with the text of `require_success` ("Transfer announcement").
boost::asio::awaitable<Status> announce_transfer(std::shared_ptr<HttpClient> client, std::string ip, std::uint16_t port,
                                                 std::string local_device_name, std::uint16_t local_port,
                                                 TransferManifest manifest);

}  // namespace skiff
