/*
 * Declares plain value types for what peers tell each other, with writers that return JSON text
 * and readers that return a Result. TransferAnnouncedFile alone has no text functions of its own:
 * it travels inside a TransferAnnouncement or arrives as a parsed value. The types check nothing
 * themselves, so rules on ids, names and sizes must be applied by whoever reads them.
 */
#pragma once

// JSON messages of the peer protocol: the discovery datagram, the health answer and the
// bodies of the transfer routes. Readers take the raw bytes and refuse duplicate keys and
// trailing characters; their failure texts end with " at line L column C".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.h"

namespace skiff {

// These texts go over the wire and are compared exactly with the message type, so changing one
// cuts off peers that still use the old text.
inline constexpr const char* kDiscoveryAnnounce = "device_announce";
inline constexpr const char* kDiscoveryOffline = "device_offline";

struct DiscoveryMessage {
  std::string type;
  std::string device_id;
  std::string device_name;
  std::string device_type;
  // The sender's own claim; choose_peer_ip falls back on it only when the datagram's source
  // address is unspecified.
  std::string ip;
  std::uint16_t port = 0;
  std::int64_t timestamp = 0;  // Unix seconds

  bool operator==(const DiscoveryMessage&) const = default;
};

// Carries the device fields of DiscoveryMessage without type and ip.
struct DeviceHealth {
  std::string device_id;
  std::string device_name;
  std::string device_type;
  std::uint16_t port = 0;
  std::int64_t timestamp = 0;  // Unix seconds

  bool operator==(const DeviceHealth&) const = default;
};

// Its timestamp is in milliseconds, unlike the seconds of DiscoveryMessage and DeviceHealth:
// 1700000000 there corresponds to 1700000000000 here.
struct TransferManifest {
  std::string message_id;
  std::string file_id;
  std::string file_name;
  std::uint64_t file_size = 0;
  std::string file_type;
  std::uint64_t chunk_size = 0;
  std::uint64_t total_chunks = 0;
  std::string checksum;  // empty: none carried
  std::string sender_device_id;
  std::int64_t timestamp = 0;  // Unix milliseconds

  bool operator==(const TransferManifest&) const = default;
};

// A manifest without chunk layout, checksum and sender; the sender id stands once in the enclosing
// TransferAnnouncement.
struct TransferAnnouncedFile {
  std::string message_id;
  std::string file_id;
  std::string file_name;
  std::uint64_t file_size = 0;
  std::string file_type;
  std::int64_t timestamp = 0;

  bool operator==(const TransferAnnouncedFile&) const = default;
};

struct TransferAnnouncement {
  std::string sender_device_id;
  std::vector<TransferAnnouncedFile> files;

  bool operator==(const TransferAnnouncement&) const = default;
};

struct ProbeResponse {
  std::vector<std::uint64_t> received_chunks;
  bool complete = false;
  // Also false when the peer's answer lacked the key, so the two cases cannot be told apart.
  bool announced = false;

  bool operator==(const ProbeResponse&) const = default;
};

struct ChunkUploadResponse {
  bool complete = false;

  bool operator==(const ChunkUploadResponse&) const = default;
};

struct RemoteTransferStatus {
  std::string message_id;
  std::string status;
  // Empty means that no value was given, which differs from a reported 0; the same holds for
  // speed.
  std::optional<float> progress;
  std::optional<std::uint64_t> speed;
  std::optional<std::string> error;

  // Compares progress as an exact float, so a NaN makes a status unequal even to its own copy.
  bool operator==(const RemoteTransferStatus&) const = default;
};

struct RemoteTransferControl {
  std::string message_id;
  std::string action;

  bool operator==(const RemoteTransferControl&) const = default;
};

std::string discovery_message_to_json(const DiscoveryMessage& message);
Result<DiscoveryMessage> discovery_message_from_json(std::string_view bytes);

std::string device_health_to_json(const DeviceHealth& health);
Result<DeviceHealth> device_health_from_json(std::string_view bytes);

std::string transfer_manifest_to_json(const TransferManifest& manifest);
Result<TransferManifest> transfer_manifest_from_json(std::string_view bytes);

std::string transfer_announcement_to_json(const TransferAnnouncement& announcement);
Result<TransferAnnouncement> transfer_announcement_from_json(std::string_view bytes);
// One element of the `files` argument of the predeclare command, already parsed.
Result<TransferAnnouncedFile> transfer_announced_file_from_value(const nlohmann::json& value);

std::string probe_response_to_json(const ProbeResponse& response);
Result<ProbeResponse> probe_response_from_json(std::string_view bytes);

std::string chunk_upload_response_to_json(const ChunkUploadResponse& response);
Result<ChunkUploadResponse> chunk_upload_response_from_json(std::string_view bytes);

std::string remote_transfer_status_to_json(const RemoteTransferStatus& status);
Result<RemoteTransferStatus> remote_transfer_status_from_json(std::string_view bytes);

std::string remote_transfer_control_to_json(const RemoteTransferControl& control);
Result<RemoteTransferControl> remote_transfer_control_from_json(std::string_view bytes);

}  // namespace skiff
