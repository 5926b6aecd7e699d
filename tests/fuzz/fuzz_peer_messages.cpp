// Every reader of a peer's JSON body, chosen by the first byte. A record that reads is written
// again and must read back as the same record: what we accept from a peer survives our own
// writer unchanged (a progress that is not finite is written as null, so it is left out).
#include <cmath>
#include <string>

#include "fuzz_support.h"
#include "models/peer_messages.h"

namespace {

template <class Record, class Read, class Write>
void read_write_read(std::string_view bytes, Read read, Write write) {
  skiff::Result<Record> first = read(bytes);
  if (!first) {
    SKIFF_FUZZ_CHECK(!first.error().text.empty());
    return;
  }
  const std::string written = write(*first);
  skiff::Result<Record> again = read(written);
  SKIFF_FUZZ_CHECK(again.has_value());
  if constexpr (std::is_same_v<Record, skiff::RemoteTransferStatus>) {
    if (first->progress && !std::isfinite(*first->progress)) {
      SKIFF_FUZZ_CHECK(!again->progress.has_value());
      again->progress = first->progress;
    }
  }
  SKIFF_FUZZ_CHECK(*again == *first);
  SKIFF_FUZZ_CHECK(write(*again) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace skiff;
  std::string_view bytes = fuzz::as_text(data, size);
  switch (fuzz::take_choice(bytes, 8)) {
    case 0: read_write_read<DiscoveryMessage>(bytes, discovery_message_from_json, discovery_message_to_json); break;
    case 1: read_write_read<DeviceHealth>(bytes, device_health_from_json, device_health_to_json); break;
    case 2: read_write_read<TransferManifest>(bytes, transfer_manifest_from_json, transfer_manifest_to_json); break;
    case 3:
      read_write_read<TransferAnnouncement>(bytes, transfer_announcement_from_json, transfer_announcement_to_json);
      break;
    case 4: read_write_read<ProbeResponse>(bytes, probe_response_from_json, probe_response_to_json); break;
    case 5:
      read_write_read<ChunkUploadResponse>(bytes, chunk_upload_response_from_json, chunk_upload_response_to_json);
      break;
    case 6:
      read_write_read<RemoteTransferStatus>(bytes, remote_transfer_status_from_json, remote_transfer_status_to_json);
      break;
    default:
      read_write_read<RemoteTransferControl>(bytes, remote_transfer_control_from_json,
                                             remote_transfer_control_to_json);
      break;
  }
  return 0;
}
