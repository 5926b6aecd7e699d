/*
 * Turns device, message, history and presence records into JSON text, and decides what a message's
 * status permits. The private helpers append one value to a writer that the caller owns, so a
 * message has the same layout alone, in a list and inside a history page. The public JSON
 * functions create a writer, let it be filled and take its text, so no state outlives a call. The
 * status tests are separate from this and compare whole words exactly.
 */
#include "models/records.h"

#include "util/json.h"

namespace skiff {

namespace {

// Appends one complete object, usable as a whole document or as an array element. The key names
// are what the reader of the JSON depends on, so renaming one changes both the single and the list
// form.
void write_device(json::Writer& w, const Device& d) {
  w.begin_object();
  w.field("device_id", d.device_id);
  w.field("device_name", d.device_name);
  w.field("device_type", d.device_type);
  w.field("ip", d.ip);
  w.key("port").u64(d.port);
  w.key("last_seen").i64(d.last_seen);
  w.key("is_online").boolean(d.is_online);
  w.key("alias").opt_str(d.alias);
  w.key("is_favorite").boolean(d.is_favorite);
  w.end_object();
}

void write_message(json::Writer& w, const ChatMessage& m) {
  w.begin_object();
  w.field("message_id", m.message_id);
  w.field("device_id", m.device_id);
  w.field("file_id", m.file_id);
  w.field("file_name", m.file_name);
  w.key("file_size").u64(m.file_size);
  w.field("file_type", m.file_type);
  w.field("direction", m.direction);
  w.field("status", m.status);
  w.key("timestamp").i64(m.timestamp);
  w.key("thumbnail").opt_str(m.thumbnail);
  w.key("progress").opt_f32(m.progress);
  w.key("speed").opt_u64(m.speed);
  w.key("error").opt_str(m.error);
  w.key("file_path").opt_str(m.file_path);
  w.end_object();
}

void write_messages(json::Writer& w, const std::vector<ChatMessage>& messages) {
  w.begin_array();
  for (const auto& m : messages) write_message(w, m);
  w.end_array();
}

}  // namespace

bool is_final_status(std::string_view status) {
  return status == kStatusCompleted || status == kStatusFailed || status == kStatusCanceled;
}

// A "paused" message may become "completed", since its status is still open. A "completed" one
// refuses "transferring", so a late progress update cannot reopen it, and it also refuses a second
// "completed".
bool takes_status(std::string_view current, std::string_view requested) {
  if (!is_final_status(current) || requested == kStatusPending) return true;
  return current == kStatusFailed && requested == kStatusCanceled;
}

std::string device_to_json(const Device& device) {
  json::Writer w;
  write_device(w, device);
  return w.take();
}

std::string devices_to_json(const std::vector<Device>& devices) {
  json::Writer w;
  w.begin_array();
  for (const auto& d : devices) write_device(w, d);
  w.end_array();
  return w.take();
}

std::string chat_message_to_json(const ChatMessage& message) {
  json::Writer w;
  write_message(w, message);
  return w.take();
}

std::string chat_messages_to_json(const std::vector<ChatMessage>& messages) {
  json::Writer w;
  write_messages(w, messages);
  return w.take();
}

std::string history_page_to_json(const HistoryPage& page) {
  json::Writer w;
  w.begin_object();
  w.key("messages");
  // The array is the value of the key just written, so nothing may be written between the two.
  write_messages(w, page.messages);
  w.key("total_count").u64(page.total_count);
  w.key("sent_count").u64(page.sent_count);
  w.key("received_count").u64(page.received_count);
  w.key("total_size").u64(page.total_size);
  w.key("has_more").boolean(page.has_more);
  w.end_object();
  return w.take();
}

std::string presence_info_to_json(const PresenceInfo& info) {
  json::Writer w;
  w.begin_object();
  w.field("device_id", info.device_id);
  w.field("device_name", info.device_name);
  w.field("ip", info.ip);
  w.key("port").u64(info.port);
  w.end_object();
  return w.take();
}

// Not the opposite of is_final_status: a status word outside the six known ones is neither final
// nor active.
bool is_active_file_transfer(const ChatMessage& message) {
  return message.file_type != kFileTypeText &&
         (message.status == kStatusPending || message.status == kStatusTransferring || message.status == kStatusPaused);
}

}  // namespace skiff
