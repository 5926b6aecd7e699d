#pragma once

// Reachability refreshes: the devices that need checking are asked for their health all at
// once, and each answer is folded into the live tables.

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "discovery/discovery_service.h"
#include "discovery/health_client.h"

namespace skiff {

// The selection of one refresh started at `started` (both purges included): stamps
// `probed_at` of every target with `started` and answers the targets in list order.
std::vector<ProbeTarget> select_probe_targets(DiscoveryService& service, const std::vector<Device>& devices, bool force,
                                              Instant started);

// Folds one probe's report into the live tables.
void apply_probe_report(DiscoveryService& service, const ProbeReport& report);

// Selects, probes every target at once and applies the reports in the order the probes end.
// Returns when every probe it started has ended and been applied.
boost::asio::awaitable<void> refresh_device_reachability(std::shared_ptr<DiscoveryService> service,
                                                         std::vector<Device> devices, bool force);

}  // namespace skiff
