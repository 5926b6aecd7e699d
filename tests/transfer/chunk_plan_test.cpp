/*
 * Pins down how a file is cut into chunks: the plan for a size, the rounding of chunk counts, and
 * the byte arithmetic on chunk indexes. The cases sit on both sides of each limit and reach the
 * largest 64-bit size, where careless arithmetic would wrap.
 */
#include <gtest/gtest.h>

#include <limits>

#include "transfer/chunk_plan.h"

namespace skiff {
namespace {

TEST(ChunkPlan, SizesAtTheBoundaries) {
  struct Case {
    std::uint64_t size;
    ChunkPlan plan;
  };
  // The last expected count divides before adding one, since rounding up by adding first would
  // wrap. The change to 8 MiB chunks comes just after 64'000'000 bytes, not at 64 MiB: 16 chunks
  // become 8.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {0, {1, 1, 1}},
      {1, {1, 1, 1}},
      {1'048'576, {1'048'576, 1, 1}},
      {1'048'577, {4'194'304, 3, 1}},
      {4'194'305, {4'194'304, 3, 2}},
      {64'000'000, {4'194'304, 3, 16}},
      {64'000'001, {8'388'608, 2, 8}},
      {67'108'864, {8'388'608, 2, 8}},
      {67'108'865, {8'388'608, 2, 9}},
      {max, {8'388'608, 2, max / 8'388'608 + 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(make_chunk_plan(c.size), c.plan) << c.size;
}

TEST(ChunkPlan, ChunkCountsRoundUpWithoutOverflow) {
  struct Case {
    std::uint64_t size;
    std::uint64_t chunk_size;
    std::uint64_t count;
  };
  // For {max - 1, max}, the usual (size + chunk_size - 1) / chunk_size wraps to max - 3 and gives
  // 0 instead of 1.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {0, 1, 1},          {0, 67'108'864, 1}, {1, 1, 1},       {10, 4, 3},
      {12, 4, 3},         {13, 4, 4},         {max, 1, max},   {max, 8'388'608, max / 8'388'608 + 1},
      {max - 1, max, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chunk_count(c.size, c.chunk_size), c.count) << c.size << " in chunks of " << c.chunk_size;
  }
}

TEST(ChunkPlan, SpansHeldBytesAndMissingChunks) {
  // Five chunks of 4 MiB, the last one shorter.
  const std::uint64_t size = 4 * 4'194'304 + 1000;
  EXPECT_EQ(chunk_span(size, 4'194'304, 0), (ChunkSpan{0, 4'194'304}));
  EXPECT_EQ(chunk_span(size, 4'194'304, 4), (ChunkSpan{4 * 4'194'304, 1000}));
  // Index 5 is one past the last chunk.
  EXPECT_EQ(chunk_span(size, 4'194'304, 5).length, 0u);
  EXPECT_EQ(chunk_span(size, 4'194'304, std::numeric_limits<std::uint64_t>::max()).length, 0u);
  EXPECT_EQ(chunk_span(0, 1, 0), (ChunkSpan{0, 0}));

  EXPECT_EQ(missing_chunks({0, 2}, 5), (std::vector<std::uint64_t>{1, 3, 4}));
  EXPECT_EQ(missing_chunks({0, 1, 2, 3, 4, 9}, 5), std::vector<std::uint64_t>{});
  EXPECT_EQ(count_held_bytes({0, 2}, size, 4'194'304), 2u * 4'194'304);
  EXPECT_EQ(count_held_bytes({4, 7}, size, 4'194'304), 1000u) << "indexes beyond the file hold nothing";
}

}  // namespace
}  // namespace skiff
