/*
 * Builds the raw HTTP/1.1 requests that tests send to the receiving routes. manifest_for()
 * describes some content, chunk_of() cuts a piece of it by the same geometry, and chunk_request()
 * joins the two, carrying the manifest as base64url JSON in a header. The JSON routes share
 * json_post(), which adds the device headers when a sender is given. The functions keep no state
 * and return complete byte strings.
 */
#include "receive_requests.h"

#include <openssl/sha.h>

#include <cstdio>

namespace skiff::test {

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Without the unsigned cast, a UTF-8 byte such as 0xC3 could be negative where char is signed
    // and would be escaped as a control character.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      // An escape takes six characters and the terminator, so eight bytes are enough.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string manifest_json(const WireManifest& m) {
  return "{\"message_id\":" + json_string(m.message_id) + ",\"file_id\":" + json_string(m.file_id) +
         ",\"file_name\":" + json_string(m.file_name) + ",\"file_size\":" + std::to_string(m.file_size) +
         ",\"file_type\":" + json_string(m.file_type) + ",\"chunk_size\":" + std::to_string(m.chunk_size) +
         ",\"total_chunks\":" + std::to_string(m.total_chunks) + ",\"checksum\":" + json_string(m.checksum) +
         ",\"sender_device_id\":" + json_string(m.sender_device_id) + ",\"timestamp\":" + std::to_string(m.timestamp) +
         "}";
}

// Turns each three bytes into four digits of six bits, so "Man" gives "TWFu". A shorter tail gives
// two or three digits and no '=' padding.
std::string base64url_unpadded(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t left = bytes.size() - i;
  if (left == 1) {
    // Eight bits fill two digits, with the low four bits of the second zero: "M" gives "TQ".
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (left == 2) {
    // Sixteen bits fill three digits, with the low two bits of the last zero: "Ma" gives "TWE".
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

WireManifest manifest_for(std::string_view content, std::uint64_t chunk_size, std::string message_id,
                          std::string file_name) {
  WireManifest m;
  // Must stay ahead of the next line, which moves message_id away. The same message id always
  // yields the same file id.
  m.file_id = sha256_hex("file of " + message_id);
  m.message_id = std::move(message_id);
  m.file_name = std::move(file_name);
  m.file_size = content.size();
  m.chunk_size = chunk_size;
  // Rounds up: 10 bytes in chunks of 4 give (10 + 3) / 4 = 3. Empty content still counts as one
  // chunk. For other content chunk_size must not be zero.
  m.total_chunks = content.empty() ? 1 : (content.size() + chunk_size - 1) / chunk_size;
  m.checksum = sha256_hex(content);
  return m;
}

// substr() shortens the last chunk: with 10 bytes and chunks of 4, index 2 starts at 8 and yields
// 2 bytes. An index past the end yields an empty string, as does chunk 0 of empty content.
std::string chunk_of(std::string_view content, const WireManifest& manifest, std::uint64_t index) {
  const std::uint64_t offset = index * manifest.chunk_size;
  if (offset >= content.size()) return {};
  return std::string(content.substr(offset, manifest.chunk_size));
}

std::string chunk_request(const WireManifest& manifest, std::uint64_t index, std::string_view body,
                          const ChunkRequest& overrides) {
  std::string request = "POST /chunk HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  request += "X-Manifest: " + overrides.manifest_header.value_or(base64url_unpadded(manifest_json(manifest))) + "\r\n";
  // Three cases: no override sends `index`, an empty override leaves the header out, and any other
  // text is sent as it stands, so it need not be a number.
  if (overrides.index_header) {
    if (!overrides.index_header->empty()) request += "X-Chunk-Index: " + *overrides.index_header + "\r\n";
  } else {
    request += "X-Chunk-Index: " + std::to_string(index) + "\r\n";
  }
  // An override changes only the announced length. The body is still appended whole, so the two
  // can disagree on purpose.
  request += "Content-Length: " + overrides.content_length.value_or(std::to_string(body.size())) + "\r\n\r\n";
  request.append(body);
  return request;
}

namespace {

// Only the id varies; name, type and port are fixed. Without a sender none of the four headers is
// written.
std::string device_headers(const std::optional<std::string>& sender) {
  if (!sender) return {};
  return "X-Device-Id: " + *sender +
         "\r\nX-Device-Name: Sender Box\r\nX-Device-Type: desktop\r\nX-Device-Port: 7891\r\n";
}

std::string json_post(std::string_view path, std::string_view body, const std::optional<std::string>& sender) {
  std::string request = "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  request += device_headers(sender);
  request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  request.append(body);
  return request;
}

}  // namespace

// Falls back to the manifest's own sender id, so this request always has device headers, unlike
// probe_request_with_body(), which omits them by default.
std::string probe_request(const WireManifest& manifest, std::optional<std::string> sender_header) {
  return json_post("/probe", manifest_json(manifest), sender_header ? sender_header : manifest.sender_device_id);
}

std::string probe_request_with_body(std::string_view body, std::optional<std::string> sender_header) {
  return json_post("/probe", body, sender_header);
}

std::string announce_request(std::string_view body, std::optional<std::string> sender_header) {
  return json_post("/transfer-announce", body, sender_header);
}

// The strings are escaped, while the timestamp is a constant, so equal arguments give equal bytes.
std::string announced_file_json(std::string_view message_id, std::string_view file_id, std::string_view file_name,
                                std::uint64_t file_size, std::string_view file_type) {
  return "{\"message_id\":" + json_string(message_id) + ",\"file_id\":" + json_string(file_id) +
         ",\"file_name\":" + json_string(file_name) + ",\"file_size\":" + std::to_string(file_size) +
         ",\"file_type\":" + json_string(file_type) + ",\"timestamp\":1700000000000}";
}

// The entries of `files` are inserted as they are, so each must already be JSON, such as the
// result of announced_file_json(). An empty list gives "files":[].
std::string announcement_json(std::string_view sender_id, const std::vector<std::string>& files) {
  std::string body = "{\"sender_device_id\":" + json_string(sender_id) + ",\"files\":[";
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i != 0) body += ",";
    body += files[i];
  }
  return body + "]}";
}

// The ids go into header lines unescaped and must not contain line breaks. The body is the plain
// text itself, not JSON.
std::string text_request(std::string_view message_id, std::string_view text, std::string_view sender_id) {
  std::string request = "POST /text HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Device-Id: " + std::string(sender_id) +
                        "\r\nX-Message-Id: " + std::string(message_id) +
                        "\r\nX-Message-Timestamp: 1700000000123\r\nContent-Length: " + std::to_string(text.size()) +
                        "\r\n\r\n";
  request.append(text);
  return request;
}

// Progress, speed and error are always null; only the ids and the status vary.
std::string status_push_request(std::string_view message_id, std::string_view status, std::string_view sender_id) {
  const std::string body = "{\"message_id\":" + json_string(message_id) + ",\"status\":" + json_string(status) +
                           ",\"progress\":null,\"speed\":null,\"error\":null}";
  return json_post("/transfer-status", body, std::string(sender_id));
}

std::string control_request(std::string_view message_id, std::string_view action) {
  const std::string body = "{\"message_id\":" + json_string(message_id) + ",\"action\":" + json_string(action) + "}";
  return json_post("/transfer-control", body, std::nullopt);
}

}  // namespace skiff::test
