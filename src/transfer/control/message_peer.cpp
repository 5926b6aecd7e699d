/*
 * Decides whether a request about a message may act on it by collecting the devices tied to the
 * message and the addresses known for each. Device ids come from the outgoing jobs, the message
 * lists in memory and the stored copy; addresses come from the job, the saved devices and
 * discovery. The request must then match all of these devices, and what cannot be confirmed is
 * refused.
 */
#include "transfer/control/message_peer.h"

#include <map>
#include <set>
#include <vector>

#include "transfer/server/transfer_routes.h"

namespace skiff {

namespace asio = boost::asio;

namespace {

struct StoredFacts {
  Result<std::optional<ChatMessage>> message;
  Result<std::vector<Device>> devices;
};

Status not_the_peer() {
  return fail(kNotTheTransferPeer, ErrorKind::kForbidden);
}

}  // namespace

asio::awaitable<Status> check_message_peer(TransferTaskContext context, std::string message_id, std::string peer_ip,
                                           std::optional<std::string> named_device) {
  // Device id -> the addresses at which this side knows it.
  std::map<std::string, std::set<std::string>> peers;
  {
    auto access = co_await context.outgoing_jobs->read();
    auto found = access->find(message_id);
    if (found != access->end()) peers[found->second.device_id].insert(found->second.peer_ip);
  }
  {
    auto access = co_await context.device_messages->read();
    for (const auto& [device_id, list] : *access) {
      // Naming the key is enough: it adds the device with no address yet, and a device left
      // without one is refused below.
      if (list.find(message_id) != nullptr) peers[device_id];
    }
  }
  std::shared_ptr<TransferStore> store = context.database;
  auto read = [store, message_id] { return StoredFacts{store->get_chat_message(message_id), store->load_devices()}; };
  StoredFacts stored = co_await context.runtime.blocking->run(std::move(read));
  if (!stored.message) co_return fail(kFailedToReadStoredMessage);
  if (*stored.message) peers[(*stored.message)->device_id];
  // Tested before the device read, so an unknown message is forbidden even when the devices could
  // not be read.
  if (peers.empty()) co_return not_the_peer();
  if (!stored.devices) co_return fail(kFailedToReadStoredMessage);
  for (const Device& device : *stored.devices) {
    // Looked up with `find`, since indexing would turn each saved device into a peer that the
    // request has to match.
    auto peer = peers.find(device.device_id);
    if (peer != peers.end()) peer->second.insert(device.ip);
  }

  for (auto& [device_id, addresses] : peers) {
    if (named_device && *named_device != device_id) co_return not_the_peer();
    if (auto heard = context.heard_devices->address_of(device_id)) addresses.insert(*heard);
    if (!addresses.contains(peer_ip)) co_return not_the_peer();
  }
  co_return Status{};
}

}  // namespace skiff
