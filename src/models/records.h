#pragma once

// Records handed to the front end. They are only ever written as JSON, never read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skiff {

inline constexpr const char* kDirectionSend = "send";
inline constexpr const char* kDirectionReceive = "receive";

inline constexpr const char* kStatusPending = "pending";
inline constexpr const char* kStatusTransferring = "transferring";
inline constexpr const char* kStatusPaused = "paused";
inline constexpr const char* kStatusCompleted = "completed";
inline constexpr const char* kStatusFailed = "failed";
inline constexpr const char* kStatusCanceled = "canceled";

// A final status ("completed", "failed" or "canceled", compared exactly) is left only for
// "pending", by a retry, except that a failed transfer can still be canceled.
bool is_final_status(std::string_view status);
// Whether a message whose status is `current` may take `requested`: any open status takes any
// word; a final one takes "pending" (a retry), and "failed" also takes "canceled", so that the
// user's cancel of a failed transfer ends it canceled and its partial data is discarded.
bool takes_status(std::string_view current, std::string_view requested);

inline constexpr const char* kFileTypeText = "text";

struct Device {
  std::string device_id;
  std::string device_name;
  std::string device_type;  // always normalised: "android" or "desktop"
  std::string ip;
  std::uint16_t port = 0;
  std::int64_t last_seen = 0;  // Unix seconds
  bool is_online = false;      // computed, never stored
  std::optional<std::string> alias;
  bool is_favorite = false;

  bool operator==(const Device&) const = default;
};

struct ChatMessage {
  std::string message_id;
  std::string device_id;
  std::string file_id;
  std::string file_name;  // the text itself for a text message
  std::uint64_t file_size = 0;
  std::string file_type;
  std::string direction;
  std::string status;
  std::int64_t timestamp = 0;  // Unix milliseconds
  std::optional<std::string> thumbnail;
  std::optional<float> progress;       // percent
  std::optional<std::uint64_t> speed;  // bytes per second
  std::optional<std::string> error;
  std::optional<std::string> file_path;

  bool operator==(const ChatMessage&) const = default;
};

// Whether the message has that id. Lists of thousands are walked id by id: ids of one length
// (UUIDs) mostly differ in their last byte already, which is looked at before the whole text.
inline bool has_message_id(const ChatMessage& message, std::string_view message_id) {
  const std::string& id = message.message_id;
  return id.size() == message_id.size() && (id.empty() || id.back() == message_id.back()) && id == message_id;
}

struct HistoryPage {
  std::vector<ChatMessage> messages;
  std::uint64_t total_count = 0;
  std::uint64_t sent_count = 0;
  std::uint64_t received_count = 0;
  std::uint64_t total_size = 0;
  bool has_more = false;
};

struct PresenceInfo {
  std::string device_id;
  std::string device_name;
  std::string ip = "0.0.0.0";
  std::uint16_t port = 0;
};

// A file message whose status is exactly "pending", "transferring" or "paused": the commands
// that delete refuse while one would be removed, and the port may not change under one.
bool is_active_file_transfer(const ChatMessage& message);

std::string device_to_json(const Device& device);
std::string devices_to_json(const std::vector<Device>& devices);
std::string chat_message_to_json(const ChatMessage& message);
std::string chat_messages_to_json(const std::vector<ChatMessage>& messages);
std::string history_page_to_json(const HistoryPage& page);
std::string presence_info_to_json(const PresenceInfo& info);

}  // namespace skiff
