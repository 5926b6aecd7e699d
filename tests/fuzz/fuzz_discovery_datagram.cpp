// A burst of discovery datagrams through the receive loop's handling, on a service whose
// sockets are never opened (nothing is sent; the loop's caller would send the reply). The
// input is the burst: datagrams separated by NUL bytes, which a JSON text cannot hold. The
// sources take turns among four loopback addresses, the first datagram may come from the
// unspecified address, and the clock moves 600 ms per datagram so that presence and offline
// marks expire within a burst. After every datagram:
//  - the live table and the offline marks stay within their cap, and our own id is never
//    among them;
//  - every live entry has a transfer-id key, a normalised kind and a name of at most 128
//    characters;
//  - a reply goes only to the datagram's source, on the discovery port.
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "discovery/detail/peer_input.h"
#include "discovery/discovery_service.h"
#include "discovery/receive_loop.h"
#include "fuzz_support.h"
#include "models/ids.h"
#include "util/text.h"

namespace {

constexpr std::size_t kCap = 8;
constexpr const char* kOwnId = "own-device";

std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace skiff;
  namespace asio = boost::asio;
  static asio::io_context context;

  MonoClock::rep ticks = std::chrono::duration_cast<MonoClock::duration>(std::chrono::hours(1000)).count();
  DiscoveryOptions options;
  options.clock = [&ticks] { return Instant(MonoClock::duration(ticks)); };
  options.network = NetworkView{[] { return Result<std::vector<platform::InterfaceAddress>>(fail("no list")); },
                                [] { return Result<asio::ip::address_v4>(asio::ip::make_address_v4("127.0.0.1")); }};
  options.targets = [](bool) { return std::vector<asio::ip::udp::endpoint>{}; };
  options.saved_device_ids = [] { return Result<std::unordered_set<std::string>>(std::unordered_set<std::string>{}); };
  options.max_live_devices = kCap;
  DiscoveryService service(context.get_executor(), std::move(options));
  service.events = std::make_shared<NullEventSink>();
  service.device_id = kOwnId;
  service.transfer_port = 7891;
  service.device_name.write([](std::string& name) { name = "Local"; });

  std::string_view rest = fuzz::as_text(data, size);
  for (unsigned turn = 0;; ++turn) {
    const std::size_t end = rest.find('\0');
    const std::string_view datagram = rest.substr(0, end);
    const auto address = turn == 0 && datagram.starts_with(' ')
                             ? asio::ip::address_v4::any()
                             : asio::ip::address_v4(0x7F000001u + turn % 4);
    const asio::ip::udp::endpoint source(address, static_cast<unsigned short>(40000 + turn % 4));

    const DatagramOutcome outcome = handle_discovery_datagram(service, datagram, source);
    if (outcome.reply_to) {
      SKIFF_FUZZ_CHECK(outcome.reply_to->address() == source.address());
      SKIFF_FUZZ_CHECK(outcome.reply_to->port() == service.options.port);
    }
    service.live_devices.read([](const LiveTable& live) {
      SKIFF_FUZZ_CHECK(live.size() <= kCap);
      SKIFF_FUZZ_CHECK(!live.contains(kOwnId));
      for (const auto& [id, device] : live) {
        SKIFF_FUZZ_CHECK(id == device.device_id && is_valid_transfer_id(id));
        SKIFF_FUZZ_CHECK(device.device_type == "android" || device.device_type == "desktop");
        SKIFF_FUZZ_CHECK(code_points(device.device_name) <= detail::kMaxPeerNameChars);
      }
    });
    service.offline_at.read([](const InstantTable& marks) { SKIFF_FUZZ_CHECK(marks.size() <= kCap); });
    service.seen_at.read([](const InstantTable& seen) {
      SKIFF_FUZZ_CHECK(!seen.contains(kOwnId));
      SKIFF_FUZZ_CHECK(seen.size() <= kCap);
    });

    ticks += std::chrono::duration_cast<MonoClock::duration>(std::chrono::milliseconds(600)).count();
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return 0;
}
