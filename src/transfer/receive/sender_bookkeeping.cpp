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

constexpr std::size_t kRememberedSenderSaves = 256;

// Blocking. Whether the last save of this sender came from a request that described the same
// record (its last-seen second too) and no device row was written since: the save, its take-over
// of other devices and its alias lookup would find and write what they did then.
bool repeats_last_save(SavedSenders& senders, TransferStore& store, const Device& described) {
  const std::optional<std::uint64_t> changes = store.device_changes();
  if (!changes) return false;
  std::lock_guard lock(senders.mutex);
  auto found = senders.by_id.find(described.device_id);
  return found != senders.by_id.end() && found->second.described == described &&
         found->second.device_changes == *changes;
}

void note_saved(SavedSenders& senders, TransferStore& store, const Device& described) {
  const std::optional<std::uint64_t> changes = store.device_changes();
  if (!changes) return;
  std::lock_guard lock(senders.mutex);
  // A sender's next second replaces its entry; senders under ever new ids only empty the table.
  if (senders.by_id.size() >= kRememberedSenderSaves) senders.by_id.clear();
  senders.by_id.insert_or_assign(described.device_id, SavedSenders::Saved{described, *changes});
}

}  // namespace

bool record_sender_device(TransferStore& store, Console& console, SavedSenders& senders, Device built) {
  if (repeats_last_save(senders, store, built)) return false;
  const Device described = built;
  auto saved = store.load_devices();
  if (!saved) {
    // Rewriting the row without knowing its alias and favourite flag would lose them.
    console.err("Failed to persist discovered device " + built.device_id + ": " + saved.error().text);
    return true;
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
    return true;
  }
  if (merged) note_saved(senders, store, described);
  return true;
}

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
  auto record = [store, console, senders = context.saved_senders, built = std::move(built), then = std::move(then)]() mutable {
    (void)record_sender_device(*store, *console, *senders, std::move(built));
    if (then) then();
  };
  co_await context.runtime.blocking->run(std::move(record));
  emit_devices_changed(*context.app_handle);
}

}  // namespace skiff
