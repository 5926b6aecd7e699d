/*
 * Turns a manifest into its header value and back, checks what a peer sends, works out where a
 * chunk lies, and builds the announced file and incoming message from it. Each validator stops at
 * its first failing check, so the order of the checks decides which text the peer reads. The chunk
 * functions do not check that the chunk count fits the file size; validate_manifest does that and
 * has to come first.
 */
#include "transfer/manifest.h"

#include <algorithm>
#include <limits>

#include "models/ids.h"
#include "models/protocol.h"
#include "util/base64.h"
#include "util/decimal.h"
#include "util/text.h"

namespace skiff {

namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A SHA-256 digest has 32 bytes of two hex digits each, hence 64; upper and lower case both pass.
bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), is_hex_digit);
}

// A name that is not blank, fits the limit and holds no NUL; what the receive folder makes of
// it is the publishing step's business.
bool is_acceptable_file_name(std::string_view name) {
  // Trimming serves the test alone: " a.txt " passes and keeps its spaces, a name of spaces only
  // fails. The limit counts bytes, not characters.
  return !trim_unicode_whitespace(name).empty() && name.size() <= kMaxAnnouncedFileNameBytes &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::string manifest_header_value(const TransferManifest& manifest) {
  return base64_encode(transfer_manifest_to_json(manifest), Base64::kUrlSafe);
}

Result<TransferManifest> decode_manifest_header(std::string_view value) {
  auto json = base64_decode(value, Base64::kUrlSafe);
  if (!json) return fail(base64url_failure(value));
  return transfer_manifest_from_json(*json);
}

Status validate_manifest(const TransferManifest& manifest) {
  if (!is_valid_transfer_id(manifest.message_id)) return fail(kInvalidTransferMessageId);
  if (!is_sha256_hex(manifest.file_id)) return fail(kInvalidTransferFileId);
  // The checksum is optional and may be empty, while the file id must be there.
  if (!manifest.checksum.empty() && !is_sha256_hex(manifest.checksum)) return fail(kInvalidChecksum);
  if (!is_acceptable_file_name(manifest.file_name)) return fail(kInvalidTransferFileName);
  if (manifest.chunk_size < 1 || manifest.chunk_size > kMaxChunkSize) return fail(kInvalidTransferChunkSize);
  // The count must match the sizes exactly: 2500 bytes in chunks of 1000 need 3 chunks, and 2 or 4
  // are refused. The chunk size is checked first, so chunk_count never gets a zero here.
  if (manifest.total_chunks != chunk_count(manifest.file_size, manifest.chunk_size) ||
      manifest.total_chunks > kMaxTotalChunks) {
    return fail(kInvalidTransferChunkCount);
  }
  return validate_sender_device_id(manifest.sender_device_id);
}

Status validate_sender_device_id(std::string_view sender_id) {
  // A missing id is marked as a bad request; a malformed one keeps the default error kind.
  if (sender_id.empty()) return fail(kMissingSenderDeviceId, ErrorKind::kBadRequest);
  if (!is_valid_transfer_id(sender_id)) return fail(kInvalidSenderDeviceId);
  return {};
}

Status validate_announced_file(const TransferAnnouncedFile& file) {
  // The file id needs only the general id form here, not the 64 hex digits that validate_manifest
  // asks for.
  if (!is_valid_transfer_id(file.message_id) || !is_valid_transfer_id(file.file_id)) {
    return fail(kInvalidAnnouncedTransferId);
  }
  if (!is_acceptable_file_name(file.file_name)) return fail(kInvalidAnnouncedFileName);
  if (file.file_type.size() > kMaxAnnouncedFileTypeBytes) return fail(kInvalidAnnouncedFileType);
  if (file.file_size > kMaxAnnouncedFileSize) return fail(kInvalidAnnouncedFileSize);
  return {};
}

Result<std::uint64_t> parse_chunk_index(std::string_view text) {
  auto value = parse_decimal<std::uint64_t>(text);
  if (value) return *value;
  switch (value.error()) {
    case DecimalError::kEmpty: return fail("cannot parse integer from empty string");
    case DecimalError::kInvalidDigit: return fail("invalid digit found in string");
    case DecimalError::kOutOfRange: break;
  }
  return fail("number too large to fit in target type");
}

// With 2500 bytes in 3 chunks of 1000, index 2 needs a body of 500 bytes and gives offset 2000,
// and index 3 is out of range.
Result<std::uint64_t> check_chunk_bounds(const TransferManifest& manifest, std::uint64_t index,
                                         std::uint64_t body_length) {
  if (index >= manifest.total_chunks) return fail(kChunkIndexOutOfRange);
  if (body_length != chunk_length(manifest, index)) return fail(kChunkLengthMismatch);
  // Dividing the maximum tests the product without computing it, so the test itself cannot wrap;
  // the zero test keeps the division defined.
  if (manifest.chunk_size != 0 && index > std::numeric_limits<std::uint64_t>::max() / manifest.chunk_size) {
    return fail(kChunkOffsetOverflow);
  }
  return index * manifest.chunk_size;
}

std::uint64_t chunk_length(const TransferManifest& manifest, std::uint64_t index) {
  return chunk_span(manifest.file_size, manifest.chunk_size, index).length;
}

std::uint64_t count_received_bytes(const std::set<std::uint64_t>& held, const TransferManifest& manifest) {
  return count_held_bytes(held, manifest.file_size, manifest.chunk_size);
}

TransferAnnouncedFile announced_file_of(const TransferManifest& manifest) {
  // Filled by position, so the order must follow the struct's fields: swapped strings would still
  // compile.
  return TransferAnnouncedFile{manifest.message_id, manifest.file_id,   manifest.file_name,
                               manifest.file_size,  manifest.file_type, manifest.timestamp};
}

ChatMessage incoming_file_message(const TransferAnnouncedFile& file, const std::string& sender_id) {
  ChatMessage message;
  message.message_id = file.message_id;
  message.device_id = sender_id;
  message.file_id = file.file_id;
  // The name is shown as the peer sent it, but never in an order other than its own.
  message.file_name = replace_bidi_controls(file.file_name);
  message.file_size = file.file_size;
  message.file_type = file.file_type;
  message.direction = kDirectionReceive;
  message.timestamp = file.timestamp;
  return message;
}

bool is_incoming_file_of(const ChatMessage& message, const std::string& sender_id) {
  return message.direction == kDirectionReceive && message.device_id == sender_id && message.file_type != kFileTypeText;
}

}  // namespace skiff
