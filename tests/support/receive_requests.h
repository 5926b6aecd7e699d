#pragma once

// Requests of the receiving routes written from the wire format alone: the manifest's JSON is
// put together by hand and encoded with a base64url encoder of this file, and every request is
// raw HTTP/1.1 bytes, so the tests check the server against the protocol and not against the
// program's own writers or sending code.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skiff::test {

struct WireManifest {
  std::string message_id = "msg-1";
  std::string file_id = std::string(64, 'a');
  std::string file_name = "report.bin";
  std::uint64_t file_size = 0;
  std::string file_type = "document";
  std::uint64_t chunk_size = 1;
  std::uint64_t total_chunks = 1;
  std::string checksum;
  std::string sender_device_id = "peer-a";
  std::int64_t timestamp = 1'700'000'000'000;
};

// The chunk route's answers: the file still waits for chunks, or it is complete.
inline constexpr std::string_view kNotComplete = "{\"complete\":false}";
inline constexpr std::string_view kComplete = "{\"complete\":true}";

std::string json_string(std::string_view text);
std::string manifest_json(const WireManifest& manifest);
std::string base64url_unpadded(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// A manifest of `content` cut into chunks of `chunk_size`, with its checksum and a file id
// derived from the message id (64 hexadecimal digits).
WireManifest manifest_for(std::string_view content, std::uint64_t chunk_size, std::string message_id = "msg-1",
                          std::string file_name = "report.bin");

// Chunk `index` of `content` by the manifest's geometry.
std::string chunk_of(std::string_view content, const WireManifest& manifest, std::uint64_t index);

// POST /chunk with X-Manifest, X-Chunk-Index and Content-Length; `manifest_header` replaces the
// encoded manifest when given, `index_header` the index (none: no header).
struct ChunkRequest {
  std::optional<std::string> manifest_header;
  std::optional<std::string> index_header;
  std::optional<std::string> content_length;
};
std::string chunk_request(const WireManifest& manifest, std::uint64_t index, std::string_view body,
                          const ChunkRequest& overrides = {});

// POST /probe with the manifest as JSON body and the four device headers of `sender`.
std::string probe_request(const WireManifest& manifest, std::optional<std::string> sender_header = std::nullopt);
std::string probe_request_with_body(std::string_view body, std::optional<std::string> sender_header = std::nullopt);

// POST /transfer-announce with the body as given.
std::string announce_request(std::string_view body, std::optional<std::string> sender_header = std::nullopt);
// The JSON of one announced file.
std::string announced_file_json(std::string_view message_id, std::string_view file_id, std::string_view file_name,
                                std::uint64_t file_size = 10, std::string_view file_type = "document");
std::string announcement_json(std::string_view sender_id, const std::vector<std::string>& files);

// POST /text of `text` with the sender's id, the message id and a message time as headers.
std::string text_request(std::string_view message_id, std::string_view text, std::string_view sender_id);

// POST /transfer-status with a status of the message and the sender's id header.
std::string status_push_request(std::string_view message_id, std::string_view status, std::string_view sender_id);
// POST /transfer-control with the action for the message (no header).
std::string control_request(std::string_view message_id, std::string_view action);

}  // namespace skiff::test
