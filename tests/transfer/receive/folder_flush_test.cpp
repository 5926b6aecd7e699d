#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "transfer/receive/folder_flush.h"

namespace skiff {
namespace {

namespace fs = std::filesystem;
using test::eventually;

// A flush that can be held inside until released, numbering its rounds; round n answers
// outcomes[n - 1].
class ScriptedFlush {
 public:
  explicit ScriptedFlush(std::vector<Status> outcomes) : outcomes_(std::move(outcomes)) {}

  FolderFlushGroup::Flush function() {
    return [this](const fs::path& folder) {
      const int round = ++rounds_;
      {
        std::lock_guard lock(mutex_);
        folders_.push_back(folder.string());
      }
      if (round == 1) first_released_.wait();
      return outcomes_.at(static_cast<std::size_t>(round - 1));
    };
  }
  void release_first() { release_.set_value(); }
  int rounds() const { return rounds_.load(); }
  std::vector<std::string> folders() {
    std::lock_guard lock(mutex_);
    return folders_;
  }

 private:
  std::vector<Status> outcomes_;
  std::atomic<int> rounds_{0};
  std::mutex mutex_;
  std::vector<std::string> folders_;
  std::promise<void> release_;
  std::shared_future<void> first_released_ = release_.get_future().share();
};

TEST(FolderFlushGroup, ALoneCallerRunsItsOwnFlushAndGetsItsOutcome) {
  struct Case {
    const char* name;
    Status outcome;
  };
  const Case cases[] = {{"flushed", Status{}}, {"refused", fail("Input/output error")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FolderFlushGroup group;
    int calls = 0;
    Status got = group.flush("/received", [&](const fs::path& folder) {
      ++calls;
      EXPECT_EQ(folder, fs::path("/received"));
      return c.outcome;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(static_cast<bool>(got), static_cast<bool>(c.outcome));
    if (!got) {
      EXPECT_EQ(got.error().text, c.outcome.error().text);
    }
  }
}

// Callers that come while a flush runs (their renames may be newer than its start) are not
// answered by it: they wait for it and share one flush that begins after all of them came, and
// each gets that flush's outcome, a failure included, so each can undo its own move.
TEST(FolderFlushGroup, CallersDuringAFlushShareTheNextOneAndItsOutcome) {
  ScriptedFlush flush({Status{}, fail("second flush refused")});
  FolderFlushGroup group;
  auto first = std::async(std::launch::async, [&] { return group.flush("/received", flush.function()); });
  ASSERT_TRUE(eventually([&] { return flush.rounds() == 1; }));

  constexpr int kLate = 3;
  std::vector<std::future<Status>> late;
  for (int i = 0; i < kLate; ++i) {
    late.push_back(std::async(std::launch::async, [&] { return group.flush("/received", flush.function()); }));
  }
  ASSERT_TRUE(eventually([&] { return group.gathered("/received") == kLate; }));
  EXPECT_EQ(flush.rounds(), 1) << "nobody flushes beside the running flush";
  flush.release_first();

  EXPECT_TRUE(first.get());
  for (auto& caller : late) {
    Status got = caller.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "second flush refused");
  }
  EXPECT_EQ(flush.rounds(), 2) << "the late callers shared one flush";
  EXPECT_EQ(group.gathered("/received"), 0);
}

// Another folder's flush is no flush of this one: the two never wait for each other.
TEST(FolderFlushGroup, DifferentFoldersFlushSeparately) {
  ScriptedFlush flush({Status{}, Status{}});
  FolderFlushGroup group;
  auto held = std::async(std::launch::async, [&] { return group.flush("/a", flush.function()); });
  ASSERT_TRUE(eventually([&] { return flush.rounds() == 1; }));
  EXPECT_TRUE(group.flush("/b", flush.function()));
  EXPECT_EQ(group.gathered("/a"), 0);
  flush.release_first();
  EXPECT_TRUE(held.get());
  EXPECT_EQ(flush.folders(), (std::vector<std::string>{"/a", "/b"}));
}

}  // namespace
}  // namespace skiff
