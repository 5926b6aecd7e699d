#include "transfer/receive/sender_bookkeeping.h"

#include <algorithm>

#include "models/device_rules.h"
#include "models/protocol.h"
#include "models/settings.h"
#include "transfer/server/request_checks.h"
#include "util/decimal.h"
#include "util/text.h"

namespace skiff {

namespace asio = boost::asio;

namespace {

// The first `count` Unicode scalar values of valid UTF-8 text.
const std::string* header(const RequestHeaders& headers, const char* name) {
  auto found = headers.find(name);
  return found == headers.end() ? nullptr : &found->second;
}

// Blocking. Saves the sender, keeping the alias and favourite flag of its saved row and taking
// over a device saved under another id at the same address.
void record_sender_device(TransferStore& store, Console& console, Device built) {
  auto saved = store.load_devices();
  if (!saved) {
    // Rewriting the row without knowing its alias and favourite flag would lose them.
    console.err("Failed to persist discovered device " + built.device_id + ": " + saved.error().text);
    return;
  }
  auto same = std::find_if(saved->begin(), saved->end(), [&](const Device& d) { return d.device_id == built.device_id; });
  if (same != saved->end()) {
    if (same->alias && !same->alias->empty()) built.alias = same->alias;
    built.is_favorite = same->is_favorite;
  }
  auto merged = store.merge_devices_by_address(built);
  if (merged) {
    built = std::move(*merged);
  } else {
    console.err("Failed to merge discovered device " + built.device_id + ": " + merged.error().text);
  }
  Status persisted = store.save_device(built);
  if (!persisted) {
    console.err("Failed to persist discovered device " + built.device_id + ": " + persisted.error().text);
  }
}

}  // namespace

std::uint16_t sender_port_from_header(const RequestHeaders& headers) {
  const std::string* value = header(headers, "x-device-port");
  if (value == nullptr) return kDefaultTransferPort;
  auto port = parse_decimal<std::uint16_t>(*value, {.max_digits = 5});
  if (!port || *port < kLowestPeerPort || *port == kDiscoveryPort) return kDefaultTransferPort;
  return *port;
}

Device sender_device_from_headers(const RequestHeaders& headers, const std::string& peer_ip,
                                  const std::string& sender_id) {
  Device device;
  device.device_id = sender_id;
  const std::string* name = header(headers, "x-device-name");
  std::string chosen = name != nullptr && !trim_unicode_whitespace(*name).empty() ? *name : kFallbackDeviceName;
  // Header values are valid UTF-8 (the framing refuses anything else).
  device.device_name = first_code_points(chosen, kMaxSenderNameChars);
  const std::string* kind = header(headers, "x-device-type");
  device.device_type = normalize_device_type(kind != nullptr ? *kind : "desktop");
  device.ip = peer_ip;
  device.port = sender_port_from_header(headers);
  device.last_seen = unix_seconds_now();
  device.is_online = true;
  return device;
}

asio::awaitable<void> remember_sender_device(RequestHeaders headers, std::string peer_ip, std::string sender_id,
                                             TransferTaskContext context, std::function<void()> then) {
  if (!is_valid_transfer_id(sender_id) || trim_unicode_whitespace(peer_ip).empty()) {
    if (then) co_await context.runtime.blocking->run(std::move(then));
    co_return;
  }
  Device built = sender_device_from_headers(headers, peer_ip, sender_id);
  std::shared_ptr<TransferStore> store = context.database;
  std::shared_ptr<Console> console = context.runtime.console;
  auto record = [store, console, built = std::move(built), then = std::move(then)]() mutable {
    record_sender_device(*store, *console, std::move(built));
    if (then) then();
  };
  co_await context.runtime.blocking->run(std::move(record));
  emit_devices_changed(*context.app_handle);
}

}  // namespace skiff
