// get_device_info and get_device_presence_info: the live identity discovery announces, never the
// stored settings. The name is read without waiting (the empty text while a change holds it),
// so neither command ever waits behind a rename.

#include "commands/command_rows.h"
#include "discovery/discovery_service.h"
#include "discovery/network.h"
#include "models/records.h"
#include "util/json.h"

namespace skiff {

namespace asio = boost::asio;

namespace {

PresenceInfo local_presence(const DiscoveryService& discovery) {
  PresenceInfo info;
  info.device_id = discovery.device_id;
  info.device_name = try_local_device_name(discovery);
  info.ip = resolve_local_ip(discovery.wifi_only.load(), discovery.options.network, *discovery.options.console);
  info.port = discovery.transfer_port.load();
  return info;
}

asio::awaitable<CommandAnswer> get_device_info_command(CommandCall& call) {
  const PresenceInfo info = local_presence(*call.state->discovery);
  json::Writer w;
  w.begin_array().str(info.device_id).str(info.device_name).str(info.ip).end_array();
  co_return w.take();
}

asio::awaitable<CommandAnswer> get_device_presence_info_command(CommandCall& call) {
  co_return presence_info_to_json(local_presence(*call.state->discovery));
}

}  // namespace

std::vector<CommandRow> identity_command_rows() {
  return {
      {"get_device_info", true, {}, get_device_info_command},
      {"get_device_presence_info", true, {}, get_device_presence_info_command},
  };
}

}  // namespace skiff
