/*
 * Sends a file between two in-process peers while the receiver's folder flush is made to fail,
 * then retries with the flush working. The first run must end failed with nothing under the final
 * name; the second must complete on both sides with identical content.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <string>
#include <thread>

#include "support/eventually.h"
#include "support/two_peers.h"
#include "transfer/receive_session.h"
#include "transfer/table_ops.h"

namespace skiff {
namespace {

namespace fs = std::filesystem;
using test::eventually;

// A linear congruential sequence, of which each step gives its top byte: the same size and seed
// always produce the same bytes, so the received file can be compared with what was sent.
std::string pattern(std::size_t size, unsigned seed = 1) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    bytes[i] = static_cast<char>(x >> 24);
  }
  return bytes;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TwoPeerTransfers : public testing::Test {
 protected:
  test::TwoPeers peers_;
};

TEST_F(TwoPeerTransfers, ARunThatFindsEveryChunkHeldStillCompletesTheFile) {
  // The hook below holds this flag by reference, so clearing it later changes the next flush
  // without installing a new hook.
  std::atomic<bool> fail_flush{true};
  peers_.receiver.manager()->receive_janitor->sync_folder = [&fail_flush](const fs::path& dir) -> Status {
    if (fail_flush) return fail("flush refused");
    return sync_directory(dir);
  };
  // 8,388,685 bytes: two full 4 MiB blocks and a short tail of 77.
  const std::string content = pattern(2 * 4'194'304 + 77);
  peers_.send("m-held", peers_.write_source("held.bin", content));
  ASSERT_TRUE(eventually([&] { return peers_.sent_status("m-held") == kStatusFailed; }));
  EXPECT_TRUE(fs::exists(peers_.receiver.download_dir() / "held.bin") == false);

  fail_flush = false;
  ASSERT_TRUE(peers_.sender_control("m-held", "retry"));
  ASSERT_TRUE(eventually([&] { return peers_.sent_status("m-held") == kStatusCompleted; }))
      << peers_.sent("m-held")->error.value_or("");
  ASSERT_TRUE(eventually([&] { return peers_.received_status("m-held") == kStatusCompleted; }));
  EXPECT_EQ(read_file(peers_.receiver.download_dir() / "held.bin"), content);
  EXPECT_EQ(peers_.receive_folder(), std::vector<std::string>{"held.bin"}) << "side files are gone";
}

}  // namespace
}  // namespace skiff
