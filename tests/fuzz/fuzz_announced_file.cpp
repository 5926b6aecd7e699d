// One announced file as the predeclare command receives it (an already parsed value), then the
// checks the announcement route applies. A file that passes them has ids of the transfer id
// form and bounded name and type, and it survives the announcement writer and reader.
#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "models/ids.h"
#include "models/peer_messages.h"
#include "models/protocol.h"
#include "transfer/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace skiff;
  const auto value = nlohmann::json::parse(fuzz::as_text(data, size), nullptr, false);
  if (value.is_discarded()) return 0;
  Result<TransferAnnouncedFile> file = transfer_announced_file_from_value(value);
  if (!file) {
    SKIFF_FUZZ_CHECK(!file.error().text.empty());
    return 0;
  }
  TransferAnnouncement announcement{"sender-1", {*file}};
  Result<TransferAnnouncement> again = transfer_announcement_from_json(transfer_announcement_to_json(announcement));
  SKIFF_FUZZ_CHECK(again.has_value() && *again == announcement);
  if (!validate_announced_file(*file)) return 0;
  SKIFF_FUZZ_CHECK(is_valid_transfer_id(file->message_id) && is_valid_transfer_id(file->file_id));
  SKIFF_FUZZ_CHECK(file->file_name.size() <= kMaxAnnouncedFileNameBytes);
  SKIFF_FUZZ_CHECK(file->file_type.size() <= kMaxAnnouncedFileTypeBytes);
  return 0;
}
