/*
 * Converts peer messages to and from JSON. Readers hand their input to the json helpers together
 * with a static record that ties each key to a struct member, while writers emit the same keys by
 * hand in the record's order. The two sides share nothing but the spelling of the keys, so adding
 * or renaming a field means changing both the record and the writer.
 */
#include "models/peer_messages.h"

#include <nlohmann/json.hpp>

#include "util/json.h"
#include "util/json_record.h"

namespace skiff {

namespace {

using json::field;

// Built on the first call and kept for the whole run, as are the other records here. C++ guards
// the initialisation of a local static, so first calls from several threads are fine, and the
// returned reference stays valid.
const json::Record<DiscoveryMessage>& discovery_record() {
  static const json::Record<DiscoveryMessage> r{
      "struct DiscoveryMessage",
      {field("type", &DiscoveryMessage::type), field("device_id", &DiscoveryMessage::device_id),
       field("device_name", &DiscoveryMessage::device_name), field("device_type", &DiscoveryMessage::device_type),
       field("ip", &DiscoveryMessage::ip), field("port", &DiscoveryMessage::port),
       field("timestamp", &DiscoveryMessage::timestamp)}};
  return r;
}

const json::Record<DeviceHealth>& health_record() {
  static const json::Record<DeviceHealth> r{
      "struct DeviceHealth",
      {field("device_id", &DeviceHealth::device_id), field("device_name", &DeviceHealth::device_name),
       field("device_type", &DeviceHealth::device_type), field("port", &DeviceHealth::port),
       field("timestamp", &DeviceHealth::timestamp)}};
  return r;
}

// Maps the fields one by one and does not compare them: whether total_chunks agrees with file_size
// and chunk_size is for the caller to check.
const json::Record<TransferManifest>& transfer_manifest_record() {
  static const json::Record<TransferManifest> r{
      "struct TransferManifest",
      {field("message_id", &TransferManifest::message_id), field("file_id", &TransferManifest::file_id),
       field("file_name", &TransferManifest::file_name), field("file_size", &TransferManifest::file_size),
       field("file_type", &TransferManifest::file_type), field("chunk_size", &TransferManifest::chunk_size),
       field("total_chunks", &TransferManifest::total_chunks), field("checksum", &TransferManifest::checksum),
       field("sender_device_id", &TransferManifest::sender_device_id),
       field("timestamp", &TransferManifest::timestamp)}};
  return r;
}

// Serves both the elements of an announcement's files list and the single value read by
// transfer_announced_file_from_value, so a change here affects both.
const json::Record<TransferAnnouncedFile>& announced_file_record() {
  static const json::Record<TransferAnnouncedFile> r{
      "struct TransferAnnouncedFile",
      {field("message_id", &TransferAnnouncedFile::message_id), field("file_id", &TransferAnnouncedFile::file_id),
       field("file_name", &TransferAnnouncedFile::file_name), field("file_size", &TransferAnnouncedFile::file_size),
       field("file_type", &TransferAnnouncedFile::file_type), field("timestamp", &TransferAnnouncedFile::timestamp)}};
  return r;
}

// The files member is a list of records, which calls for a hand-made Field: its lambda reads the
// elements through announced_file_record(). kFail marks the list as a key that must be present.
const json::Record<TransferAnnouncement>& announcement_record() {
  static const json::Record<TransferAnnouncement> r{
      "struct TransferAnnouncement",
      {field("sender_device_id", &TransferAnnouncement::sender_device_id),
       json::Field<TransferAnnouncement>{"files", json::Absent::kFail, [](json::Cursor& in, TransferAnnouncement& out) {
                                           return json::read_record_list(in, announced_file_record(), out.files);
                                         }}}};
  return r;
}

// announced alone is given kDefault, so an answer without that key is still read and counts as not
// announced.
const json::Record<ProbeResponse>& probe_record() {
  static const json::Record<ProbeResponse> r{
      "struct ProbeResponse",
      {field("received_chunks", &ProbeResponse::received_chunks), field("complete", &ProbeResponse::complete),
       field("announced", &ProbeResponse::announced, json::Absent::kDefault)}};
  return r;
}

const json::Record<ChunkUploadResponse>& chunk_record() {
  static const json::Record<ChunkUploadResponse> r{"struct ChunkUploadResponse",
                                                   {field("complete", &ChunkUploadResponse::complete)}};
  return r;
}

const json::Record<RemoteTransferStatus>& status_record() {
  static const json::Record<RemoteTransferStatus> r{
      "struct RemoteTransferStatus",
      {field("message_id", &RemoteTransferStatus::message_id), field("status", &RemoteTransferStatus::status),
       field("progress", &RemoteTransferStatus::progress), field("speed", &RemoteTransferStatus::speed),
       field("error", &RemoteTransferStatus::error)}};
  return r;
}

// The action is taken as any text; telling known actions from unknown ones is left to the caller.
const json::Record<RemoteTransferControl>& control_record() {
  static const json::Record<RemoteTransferControl> r{
      "struct RemoteTransferControl",
      {field("message_id", &RemoteTransferControl::message_id), field("action", &RemoteTransferControl::action)}};
  return r;
}

// Writes one array element, so the caller must have opened the array on the same writer and must
// close it afterwards.
void write_announced_file(json::Writer& w, const TransferAnnouncedFile& f) {
  w.begin_object();
  w.field("message_id", f.message_id);
  w.field("file_id", f.file_id);
  w.field("file_name", f.file_name);
  w.key("file_size").u64(f.file_size);
  w.field("file_type", f.file_type);
  w.key("timestamp").i64(f.timestamp);
  w.end_object();
}

}  // namespace

// Text goes through field(), while numbers need key() followed by a typed call: u64 for the
// unsigned port, i64 for the signed timestamp. take() comes last, once the object is closed.
std::string discovery_message_to_json(const DiscoveryMessage& m) {
  json::Writer w;
  w.begin_object();
  w.field("type", m.type);
  w.field("device_id", m.device_id);
  w.field("device_name", m.device_name);
  w.field("device_type", m.device_type);
  w.field("ip", m.ip);
  w.key("port").u64(m.port);
  w.key("timestamp").i64(m.timestamp);
  w.end_object();
  return w.take();
}

// Success speaks only for the form of the message. The type may still be any text and the id may
// break the id rule; handle_discovery_datagram checks both afterwards.
Result<DiscoveryMessage> discovery_message_from_json(std::string_view bytes) {
  return json::read_text(bytes, discovery_record());
}

std::string device_health_to_json(const DeviceHealth& h) {
  json::Writer w;
  w.begin_object();
  w.field("device_id", h.device_id);
  w.field("device_name", h.device_name);
  w.field("device_type", h.device_type);
  w.key("port").u64(h.port);
  w.key("timestamp").i64(h.timestamp);
  w.end_object();
  return w.take();
}

// The device_id comes back as the peer wrote it; comparing it with the device that was asked is up
// to the caller.
Result<DeviceHealth> device_health_from_json(std::string_view bytes) {
  return json::read_text(bytes, health_record());
}

// Sizes and counts are 64-bit, so a file of 5000000000 bytes is written in full. The checksum key
// is written even when the text is empty, which stands for none carried.
std::string transfer_manifest_to_json(const TransferManifest& m) {
  json::Writer w;
  w.begin_object();
  w.field("message_id", m.message_id);
  w.field("file_id", m.file_id);
  w.field("file_name", m.file_name);
  w.key("file_size").u64(m.file_size);
  w.field("file_type", m.file_type);
  w.key("chunk_size").u64(m.chunk_size);
  w.key("total_chunks").u64(m.total_chunks);
  w.field("checksum", m.checksum);
  w.field("sender_device_id", m.sender_device_id);
  w.key("timestamp").i64(m.timestamp);
  w.end_object();
  return w.take();
}

Result<TransferManifest> transfer_manifest_from_json(std::string_view bytes) {
  return json::read_text(bytes, transfer_manifest_record());
}

// An empty list is still written as an empty array, because the reader's record does not let the
// files key be absent.
std::string transfer_announcement_to_json(const TransferAnnouncement& a) {
  json::Writer w;
  w.begin_object();
  w.field("sender_device_id", a.sender_device_id);
  w.key("files").begin_array();
  for (const auto& f : a.files) write_announced_file(w, f);
  w.end_array();
  w.end_object();
  return w.take();
}

Result<TransferAnnouncement> transfer_announcement_from_json(std::string_view bytes) {
  return json::read_text(bytes, announcement_record());
}

// Works on a value that is already parsed, so a duplicate key can no longer be noticed here: a
// parsed object holds each key once.
Result<TransferAnnouncedFile> transfer_announced_file_from_value(const nlohmann::json& value) {
  return json::read_parsed(value, announced_file_record());
}

// Writes announced in every case, although the reader can do without it. Chunks 0 and 2 of an
// unfinished, unannounced file give received_chunks [0,2] with complete and announced both false.
std::string probe_response_to_json(const ProbeResponse& p) {
  json::Writer w;
  w.begin_object();
  w.key("received_chunks").begin_array();
  for (auto index : p.received_chunks) w.u64(index);
  w.end_array();
  w.key("complete").boolean(p.complete);
  w.key("announced").boolean(p.announced);
  w.end_object();
  return w.take();
}

Result<ProbeResponse> probe_response_from_json(std::string_view bytes) {
  return json::read_text(bytes, probe_record());
}

std::string chunk_upload_response_to_json(const ChunkUploadResponse& c) {
  json::Writer w;
  w.begin_object().key("complete").boolean(c.complete).end_object();
  return w.take();
}

Result<ChunkUploadResponse> chunk_upload_response_from_json(std::string_view bytes) {
  return json::read_text(bytes, chunk_record());
}

// The three optional members are handed over as optionals, with their keys written first in every
// case, so the opt_ calls must also cover the empty state.
std::string remote_transfer_status_to_json(const RemoteTransferStatus& s) {
  json::Writer w;
  w.begin_object();
  w.field("message_id", s.message_id);
  w.field("status", s.status);
  w.key("progress").opt_f32(s.progress);
  w.key("speed").opt_u64(s.speed);
  w.key("error").opt_str(s.error);
  w.end_object();
  return w.take();
}

// The status is kept as free text; nothing here holds it to a set of known words.
Result<RemoteTransferStatus> remote_transfer_status_from_json(std::string_view bytes) {
  return json::read_text(bytes, status_record());
}

std::string remote_transfer_control_to_json(const RemoteTransferControl& c) {
  json::Writer w;
  w.begin_object();
  w.field("message_id", c.message_id);
  w.field("action", c.action);
  w.end_object();
  return w.take();
}

// As with the other readers, malformed text comes back as a failure in the Result, which must be
// tested before the value is used.
Result<RemoteTransferControl> remote_transfer_control_from_json(std::string_view bytes) {
  return json::read_text(bytes, control_record());
}

}  // namespace skiff
