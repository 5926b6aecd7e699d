#pragma once

// The rules of a file's manifest, once for both ends: how the sender writes it into the
// "X-Manifest" header and how the receiver reads it back, which manifests and announced files a
// receiver accepts, where a chunk of it lies and how long it is, and what a manifest becomes on
// the receiving side (the announced file it registers and the incoming message it updates).
// The chunk arithmetic itself is chunk_plan.h; the JSON form of the records is
// models/peer_messages.h. Every failure text here is what the peer reads in the answer.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "models/peer_messages.h"
#include "models/records.h"
#include "transfer/chunk_plan.h"
#include "util/result.h"

namespace skiff {

inline constexpr std::uint64_t kMaxChunkSize = 67'108'864;
inline constexpr std::uint64_t kMaxTotalChunks = 1'000'000;
// No manifest could carry more than this many bytes, so a larger announced file never arrives.
inline constexpr std::uint64_t kMaxAnnouncedFileSize = kMaxChunkSize * kMaxTotalChunks;
inline constexpr std::size_t kMaxAnnouncedFileTypeBytes = 32;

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
inline constexpr const char* kInvalidAnnouncedTransferId = "Invalid announced transfer id";
inline constexpr const char* kInvalidAnnouncedFileName = "Invalid announced file name";
inline constexpr const char* kInvalidAnnouncedFileType = "Invalid announced file type";
inline constexpr const char* kInvalidAnnouncedFileSize = "Invalid announced file size";

// The "X-Manifest" value: the manifest's compact JSON in URL-safe base64 without padding, so
// only ASCII letters, digits, '-' and '_'.
std::string manifest_header_value(const TransferManifest& manifest);

// The manifest from an "x-manifest" value, decoded strictly (the one spelling that
// `manifest_header_value` writes); the failure is the decoder's or the record reader's text.
Result<TransferManifest> decode_manifest_header(std::string_view value);

// The first failing check of a manifest's ids, checksum, name and chunk geometry, then its
// sender id. A manifest that passes has 1 to kMaxTotalChunks chunks of 1 to kMaxChunkSize
// bytes that cover exactly its file size, so no chunk offset of it can overflow.
Status validate_manifest(const TransferManifest& manifest);

// A peer's sender id: present, and of the id form every other id a peer sends has.
Status validate_sender_device_id(std::string_view sender_id);

// The ids, name, type and size of one file of an announcement (or of a probe's manifest).
Status validate_announced_file(const TransferAnnouncedFile& file);

// "x-chunk-index" as an unsigned 64-bit decimal with an optional '+'.
Result<std::uint64_t> parse_chunk_index(std::string_view text);

// The chunk's offset, when the index is in range and the body has exactly the chunk's length.
Result<std::uint64_t> check_chunk_bounds(const TransferManifest& manifest, std::uint64_t index,
                                         std::uint64_t body_length);

// The byte count of chunk `index` by the manifest's geometry (0 beyond the end).
std::uint64_t chunk_length(const TransferManifest& manifest, std::uint64_t index);
// The sum of the lengths of the held chunks.
std::uint64_t count_received_bytes(const std::set<std::uint64_t>& held, const TransferManifest& manifest);

// The file of a manifest as an announcement carries it.
TransferAnnouncedFile announced_file_of(const TransferManifest& manifest);

// The incoming message of an announced file from `sender_id`: its ids, name, size, type and the
// sender's timestamp, direction "receive"; status, progress and speed are the caller's.
ChatMessage incoming_file_message(const TransferAnnouncedFile& file, const std::string& sender_id);

// Whether a stored or in-memory record is an incoming file of this sender. Any other record
// under the same id (one of our own outgoing messages, a text, another device's file) is never
// taken over by what this sender announces or uploads.
bool is_incoming_file_of(const ChatMessage& message, const std::string& sender_id);

}  // namespace skiff
