#pragma once

// How a file of a given size is cut into chunks and how many of them go up at once, and the
// chunk arithmetic that sender and receiver share.

#include <cstdint>
#include <set>
#include <vector>

namespace skiff {

inline constexpr std::uint64_t kSingleChunkLimit = 1'048'576;
inline constexpr std::uint64_t kMediumPlanLimit = 64'000'000;  // decimal, not 64 MiB
inline constexpr std::uint64_t kMediumChunkSize = 4'194'304;
inline constexpr std::uint64_t kLargeChunkSize = 8'388'608;

struct ChunkPlan {
  std::uint64_t chunk_size = 1;
  std::uint64_t parallel_uploads = 1;
  std::uint64_t total_chunks = 1;

  bool operator==(const ChunkPlan&) const = default;
};

// How many chunks of `chunk_size` (at least 1) bytes a file of `file_size` bytes takes: one for
// an empty file, else the size divided by the chunk size, rounded up, for any size.
std::uint64_t chunk_count(std::uint64_t file_size, std::uint64_t chunk_size);

// 0 bytes: one chunk of size 1; up to 1 MiB: one chunk of the whole file; up to 64,000,000:
// 4 MiB chunks, three at once; above: 8 MiB chunks, two at once.
ChunkPlan make_chunk_plan(std::uint64_t file_size);

struct ChunkSpan {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  bool operator==(const ChunkSpan&) const = default;
};

// Offset index × chunk_size; the length is the rest of the file up to chunk_size, 0 at or beyond
// the end (also when the offset would overflow).
ChunkSpan chunk_span(std::uint64_t file_size, std::uint64_t chunk_size, std::uint64_t index);

// The indexes below `total` that are not held, ascending.
std::vector<std::uint64_t> missing_chunks(const std::set<std::uint64_t>& held, std::uint64_t total);

// The bytes the peer holds: the length of each distinct held index.
std::uint64_t count_held_bytes(const std::set<std::uint64_t>& held, std::uint64_t file_size, std::uint64_t chunk_size);

}  // namespace skiff
