#pragma once

// The receiving side of one POST "/chunk": the manifest and chunk index that the head carries
// are checked, the body goes straight to its offset in the partial file piece by piece, the chunk
// is recorded in the session and the bitmap, progress goes out (throttled), and the last missing
// chunk runs the verification and publishing of the file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "models/peer_messages.h"
#include "models/protocol.h"
#include "transfer/wire/http_framing.h"
#include "transfer/transfer_manager.h"
#include "transfer/server/transfer_routes.h"
#include "util/result.h"

namespace skiff {

inline constexpr std::size_t kChunkPieceBytes = 262'144;
inline constexpr std::chrono::seconds kChunkPieceTimeout{60};

inline constexpr const char* kTimedOutReadingChunk = "Timed out while reading file chunk";

// The whole of one chunk request from `peer_ip`; answers the ChunkUploadResponse JSON, or "ok"
// when the chunk was recorded while the transfer is paused here. `receive_dir` is the receive
// folder of files that start now; a file started earlier stays in its own.
boost::asio::awaitable<RouteResult> receive_chunk(std::filesystem::path receive_dir, const RequestHeaders& headers,
                                                  BufferedReader& reader, std::string peer_ip,
                                                  TransferTaskContext context);

// POST "/chunk".
boost::asio::awaitable<RouteResult> handle_chunk(RouteInput& input);

}  // namespace skiff
