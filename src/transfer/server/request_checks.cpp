/*
 * Builds the health answer and merges a peer's report about a transfer into the local message.
 * ignores_remote_status is the test for whether a report counts; apply_remote_status does not
 * repeat it and overwrites the status whatever it was.
 */
#include "transfer/server/request_checks.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "models/device_rules.h"
#include "models/protocol.h"
#include "util/text.h"

namespace skiff {

namespace {

float clamp_percent(float value) {
  if (!(value >= 0.0f)) return 0.0f;  // negative (and NaN, which compares false) gives 0
  return std::min(value, 100.0f);
}

}  // namespace

Result<std::string> health_response(TransferStore& database, std::string_view local_device_id) {
  auto settings = database.load_settings();
  if (!settings) return fail(settings.error());
  DeviceHealth health;
  // A stored device id wins; the caller's id stands in only while the settings hold none.
  health.device_id = settings->device_id.empty() ? std::string(local_device_id) : settings->device_id;
  health.device_name = settings->device_name;
  health.device_type = normalize_device_type("desktop");
  health.port = settings->transfer_port;
  health.timestamp = unix_seconds_now();
  return device_health_to_json(health);
}

bool ignores_remote_status(std::string_view local_status, std::string_view remote_status) {
  if (!takes_status(local_status, remote_status)) return true;
  return local_status == kStatusPaused && remote_status == kStatusTransferring;
}

void apply_remote_status(ChatMessage& message, const RemoteTransferStatus& remote) {
  message.status = remote.status;
  const bool pending = remote.status == kStatusPending;
  if (remote.progress) {
    float clamped = clamp_percent(*remote.progress);
    // Progress does not run backwards except on a pending report: with 60 stored, a report of 40
    // leaves 60, but a pending one sets 40.
    message.progress = pending ? clamped : std::max(clamped, message.progress.value_or(0.0f));
  } else if (pending) {
    message.progress = 0.0f;
  }
  // A receiver keeps its own speed figure while the transfer runs; the peer's would overwrite it.
  if (!(remote.status == kStatusTransferring && message.direction == kDirectionReceive)) {
    message.speed = remote.speed;
  }
  if (remote.status == kStatusFailed) {
    message.error = remote.error;
  } else if (remote.status == kStatusPaused || pending || remote.status == kStatusCompleted ||
             remote.status == kStatusTransferring) {
    message.error.reset();
  }
}

}  // namespace skiff
