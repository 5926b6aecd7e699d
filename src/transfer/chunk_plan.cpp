/*
 * Works out chunk counts, plans and byte ranges from sizes alone, with no state, so two sides that
 * use the same numbers get the same cut.
 */
#include "transfer/chunk_plan.h"

#include <algorithm>

namespace skiff {

std::uint64_t chunk_count(std::uint64_t file_size, std::uint64_t chunk_size) {
  if (file_size == 0) return 1;
  // Written without the rounding addition so that sizes near 2^64 cannot overflow.
  return file_size / chunk_size + (file_size % chunk_size != 0 ? 1 : 0);
}

ChunkPlan make_chunk_plan(std::uint64_t file_size) {
  if (file_size == 0) return {1, 1, 1};
  if (file_size <= kSingleChunkLimit) return {file_size, 1, 1};
  if (file_size <= kMediumPlanLimit) return {kMediumChunkSize, 3, chunk_count(file_size, kMediumChunkSize)};
  // One byte over the medium limit, 64,000,001 bytes, is 7 full chunks of 8,388,608 and a rest, so
  // 8 chunks.
  return {kLargeChunkSize, 2, chunk_count(file_size, kLargeChunkSize)};
}

ChunkSpan chunk_span(std::uint64_t file_size, std::uint64_t chunk_size, std::uint64_t index) {
  if (chunk_size == 0) return {0, 0};
  // Past this check index × chunk_size is at most file_size, so the product cannot overflow. For
  // 10 bytes in chunks of 4, index 2 gives {8, 2} and index 3 gives {10, 0}.
  if (index > file_size / chunk_size) return {file_size, 0};
  const std::uint64_t offset = index * chunk_size;
  if (offset >= file_size) return {offset, 0};
  return {offset, std::min(chunk_size, file_size - offset)};
}

std::vector<std::uint64_t> missing_chunks(const std::set<std::uint64_t>& held, std::uint64_t total) {
  std::vector<std::uint64_t> missing;
  for (std::uint64_t i = 0; i < total; ++i) {
    if (!held.contains(i)) missing.push_back(i);
  }
  return missing;
}

std::uint64_t count_held_bytes(const std::set<std::uint64_t>& held, std::uint64_t file_size, std::uint64_t chunk_size) {
  std::uint64_t total = 0;
  // Indexes past the end add 0, so a stray one does not raise the sum.
  for (std::uint64_t index : held) total += chunk_span(file_size, chunk_size, index).length;
  return total;
}

}  // namespace skiff
