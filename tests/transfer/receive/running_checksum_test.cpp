#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "transfer/send/file_facts.h"
#include "transfer/receive/running_checksum.h"

namespace skiff {
namespace {

namespace fs = std::filesystem;

// One step of a receive as the chunk receiver drives the running digest: a chunk's body is
// written (and, unless the request stops after its body, recorded), or the file is finished.
struct Step {
  enum Kind { kWrite, kWriteUnrecorded, kHeldFromEarlierRun } kind;
  std::uint64_t index;
  bool corrupt = false;
};

struct ChecksumCase {
  const char* name;
  std::vector<Step> steps;
  bool running;  // the digest comes from the running state, not from reading the file again
};

class RunningChecksumTest : public test::TempDirTest {
 protected:
  // 10 chunks of 7 bytes and a short last one of 3.
  void SetUp() override {
    for (int i = 0; i < 66; ++i) content_.push_back(static_cast<char>('a' + (i * 7) % 26));
    manifest_.file_size = content_.size();
    manifest_.chunk_size = 7;
    manifest_.total_chunks = 10;
    std::ofstream(part_, std::ios::binary) << std::string(content_.size(), '\0');
    fd_ = ::open(part_.c_str(), O_RDWR);
    ASSERT_GE(fd_, 0);
    std::ofstream(temp_ / "whole", std::ios::binary) << content_;
    expected_ = *file_checksum_blocking(temp_ / "whole");
  }
  void TearDown() override { ::close(fd_); }

  void write_chunk(std::uint64_t index, bool corrupt) {
    std::string bytes = content_.substr(index * 7, 7);
    if (corrupt) bytes[0] = static_cast<char>(bytes[0] ^ 0x20);
    ASSERT_EQ(::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(index * 7)),
              static_cast<ssize_t>(bytes.size()));
  }

  // Runs the steps on a fresh record of chunks.
  void run(RunningChecksum& digest, const std::vector<Step>& steps) {
    recorded_.clear();
    for (const Step& step : steps) {
      if (step.kind != Step::kHeldFromEarlierRun) digest.note_write(step.index, manifest_.total_chunks);
      write_chunk(step.index, step.corrupt);
      if (step.kind == Step::kWriteUnrecorded) continue;
      recorded_.insert(step.index);
      digest.advance(fd_, manifest_, recorded());
    }
  }
  std::function<bool(std::uint64_t)> recorded() {
    return [this](std::uint64_t index) { return recorded_.count(index) != 0; };
  }

  std::string content_;
  TransferManifest manifest_;
  fs::path part_ = temp_ / "file.part";
  int fd_ = -1;
  std::set<std::uint64_t> recorded_;
  std::string expected_;
  // A path that cannot be opened tells which way a digest came: only the fall-back reads it.
  fs::path unreadable_ = temp_ / "no-such-file";
};

std::vector<Step> writes(std::initializer_list<std::uint64_t> order) {
  std::vector<Step> steps;
  for (auto index : order) steps.push_back({Step::kWrite, index});
  return steps;
}

TEST_F(RunningChecksumTest, TheRunningDigestIsUsedOnlyWhenEachChunkWasWrittenOnce) {
  auto with = [](std::vector<Step> steps, std::vector<Step> more) {
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
  };
  const ChecksumCase cases[] = {
      {"in order", writes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), true},
      {"out of order, the prefix waiting for chunk 0", writes({9, 3, 4, 1, 2, 5, 8, 7, 6, 0}), true},
      {"a repeated chunk", with(writes({0, 1, 2, 3, 4}), writes({2, 5, 6, 7, 8, 9})), false},
      {"a chunk whose first body was not recorded, sent again",
       with({{Step::kWriteUnrecorded, 4}}, writes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9})), false},
      {"a restart in the middle: chunks held from the earlier run",
       with({{Step::kHeldFromEarlierRun, 0}, {Step::kHeldFromEarlierRun, 5}}, writes({1, 2, 3, 4, 6, 7, 8, 9})),
       false},
  };
  for (const ChecksumCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunningChecksum probe;
    run(probe, c.steps);
    auto without_reading = probe.finish(fd_, manifest_, recorded(), unreadable_);
    EXPECT_EQ(without_reading.has_value(), c.running);
    if (without_reading) {
      EXPECT_EQ(*without_reading, expected_);
    }

    RunningChecksum digest;
    run(digest, c.steps);
    auto finished = digest.finish(fd_, manifest_, recorded(), part_);
    ASSERT_TRUE(finished) << finished.error().text;
    EXPECT_EQ(*finished, expected_);
  }
}

TEST_F(RunningChecksumTest, ACorruptedChunkGivesADifferentDigestAndTheResetFileIsHashedWhole) {
  std::vector<Step> steps = writes({2, 0, 1, 3, 4, 5, 6, 7, 8, 9});
  steps[0].corrupt = true;
  RunningChecksum digest;
  run(digest, steps);
  auto damaged = digest.finish(fd_, manifest_, recorded(), unreadable_);
  ASSERT_TRUE(damaged);  // from the running state
  EXPECT_NE(*damaged, expected_);

  // After the reset every chunk comes again: the digest is spent, the file is hashed whole.
  run(digest, writes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_FALSE(digest.usable());
  auto repaired = digest.finish(fd_, manifest_, recorded(), part_);
  ASSERT_TRUE(repaired) << repaired.error().text;
  EXPECT_EQ(*repaired, expected_);
}

TEST_F(RunningChecksumTest, AChunkThatCannotBeReadBackFallsBackToTheWholeFile) {
  RunningChecksum digest;
  run(digest, writes({0}));
  // The partial file lost its bytes behind the digest's back: chunk 1 cannot be read.
  ASSERT_EQ(::ftruncate(fd_, 7), 0);
  digest.note_write(1, manifest_.total_chunks);
  recorded_.insert(1);
  digest.advance(fd_, manifest_, recorded());
  EXPECT_FALSE(digest.usable());
}

}  // namespace
}  // namespace skiff
