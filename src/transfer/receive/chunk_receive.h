#pragma once

// The receiving side of one POST "/chunk": the manifest and chunk index that the head carries
// are checked, the body goes straight to its offset in the partial file piece by piece, the chunk
// is recorded in the session and the bitmap, progress goes out (throttled), and the last missing
// chunk runs the verification and publishing of the file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "models/peer_messages.h"
#include "models/protocol.h"
#include "transfer/wire/http_framing.h"
#include "transfer/transfer_manager.h"
#include "transfer/server/transfer_routes.h"
#include "util/result.h"

namespace skiff {

inline constexpr std::uint64_t kMaxChunkSize = 67'108'864;
inline constexpr std::uint64_t kMaxTotalChunks = 1'000'000;
inline constexpr std::size_t kChunkPieceBytes = 262'144;
inline constexpr std::chrono::seconds kChunkPieceTimeout{60};

inline constexpr const char* kMissingManifest = "Missing manifest";
inline constexpr const char* kInvalidTransferMessageId = "Invalid transfer message id";
inline constexpr const char* kInvalidTransferFileId = "Invalid transfer file id";
inline constexpr const char* kInvalidChecksum = "Invalid SHA-256 checksum";
inline constexpr const char* kInvalidTransferFileName = "Invalid transfer file name";
inline constexpr const char* kInvalidTransferChunkSize = "Invalid transfer chunk size";
inline constexpr const char* kInvalidTransferChunkCount = "Invalid transfer chunk count";
inline constexpr const char* kChunkIndexOutOfRange = "Chunk index out of range";
inline constexpr const char* kChunkLengthMismatch = "Chunk length mismatch";
inline constexpr const char* kChunkOffsetOverflow = "Chunk offset overflow";
inline constexpr const char* kTimedOutReadingChunk = "Timed out while reading file chunk";

// The manifest from the "x-manifest" value: base64url without padding of its JSON, decoded
// strictly; the failure is the decoder's or the record reader's text.
Result<TransferManifest> decode_manifest_header(std::string_view value);

// The first failing check of a manifest's ids, checksum, name and chunk geometry, then its
// sender id, which is checked like every other id a peer sends.
Status validate_manifest(const TransferManifest& manifest);

// "x-chunk-index" as an unsigned 64-bit decimal with an optional '+'.
Result<std::uint64_t> parse_chunk_index(std::string_view text);

// The chunk's offset, when the index is in range and the body has exactly the chunk's length.
Result<std::uint64_t> check_chunk_bounds(const TransferManifest& manifest, std::uint64_t index,
                                         std::uint64_t body_length);

// The whole of one chunk request; answers the ChunkUploadResponse JSON, or "ok" when the chunk
// was recorded while the transfer is paused here.
boost::asio::awaitable<RouteResult> receive_chunk(std::filesystem::path receive_dir, const RequestHeaders& headers,
                                                  BufferedReader& reader, TransferTaskContext context);

// POST "/chunk".
boost::asio::awaitable<RouteResult> handle_chunk(RouteInput& input);

}  // namespace skiff
