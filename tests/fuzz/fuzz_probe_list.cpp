// The probe answer as the send job uses it: the receiver's list of held chunks, unchecked,
// against this side's chunk plan. The first eight bytes are the file size (the plan is made
// from it), the rest the answer's JSON. Whatever the peer claims to hold:
//  - the chunks still to send are the in-range ones it does not hold, ascending;
//  - the bytes counted as already there never exceed the file.
#include <set>

#include "fuzz_support.h"
#include "models/peer_messages.h"
#include "transfer/chunk_plan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace skiff;
  std::string_view bytes = fuzz::as_text(data, size);
  // Plans of more than a few thousand chunks only make the walk longer.
  const std::uint64_t file_size = fuzz::take_big_endian(bytes, 8) % (std::uint64_t{1} << 36);
  Result<ProbeResponse> probe = probe_response_from_json(bytes);
  if (!probe) return 0;

  const ChunkPlan plan = make_chunk_plan(file_size);
  SKIFF_FUZZ_CHECK(plan.chunk_size >= 1 && plan.total_chunks >= 1 && plan.parallel_uploads >= 1);
  const std::set<std::uint64_t> held(probe->received_chunks.begin(), probe->received_chunks.end());
  const std::vector<std::uint64_t> missing = missing_chunks(held, plan.total_chunks);
  std::uint64_t held_in_range = 0;
  for (auto index : held) held_in_range += index < plan.total_chunks ? 1 : 0;
  SKIFF_FUZZ_CHECK(missing.size() + held_in_range == plan.total_chunks);
  for (std::size_t i = 0; i < missing.size(); ++i) {
    SKIFF_FUZZ_CHECK(missing[i] < plan.total_chunks && !held.contains(missing[i]));
    if (i > 0) SKIFF_FUZZ_CHECK(missing[i - 1] < missing[i]);
  }
  SKIFF_FUZZ_CHECK(count_held_bytes(held, file_size, plan.chunk_size) <= file_size);
  return 0;
}
