/*
 * Checks that one running copy holds a lock and that later copies wake it through a FIFO in a
 * private folder. Second copies are played by forked processes, by a second acquire in the same
 * process, or by sending the wake alone. Further tests give the folder a wrong type, mode or owner
 * and expect the program to run on with one line of explanation. The last one checks where the
 * folder is placed.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "platform/single_instance.h"
#include "support/transfer_fixture.h"
#include "support/temp_dir.h"

namespace skiff::platform {
namespace {

using namespace std::chrono_literals;

// Counts wake-ups; the first one can be held until `release`, so that wakes sent meanwhile
// pile up in the FIFO.
class WakeCounter {
 public:
  explicit WakeCounter(bool hold_first) : hold_(hold_first) {}
  // The callback keeps a plain pointer to this counter, so the counter has to outlive the listener
  // that calls it.
  std::function<void()> callback() {
    return [this] {
      std::unique_lock lock(mutex_);
      ++count_;
      changed_.notify_all();
      // Waiting gives up the mutex, so wait_for and release can go on while the listener is held
      // inside its callback.
      if (count_ == 1) changed_.wait(lock, [this] { return !hold_; });
    };
  }
  bool wait_for(int n) {
    std::unique_lock lock(mutex_);
    // Passes with more than n wake-ups too, so an exact number needs a check of count() at the
    // end. The time limit turns a lost wake-up into a failed test, not a hang.
    return changed_.wait_for(lock, 10s, [&] { return count_ >= n; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
  bool hold_;
};

// A second copy in its own process: its exit status is 0 when it found the lock taken.
int second_copy_status(const std::filesystem::path& folder) {
  pid_t pid = fork();
  if (pid == 0) {
    test::RecordingConsole console;
    auto copy = SingleInstance::acquire(folder, console);
    // _exit skips the exit handlers and stream buffers inherited from the test process, which must
    // not run or be flushed twice.
    _exit(copy.role() == SingleInstance::Role::second && console.err_lines().empty() ? 0 : 1);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, which matches neither of its own results.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SingleInstance, SecondCopyWakesTheFirstAndAnEarlyByteOrABurstIsOneWakeUp) {
  test::TempDir temp("skiff-instance");
  const auto folder = temp / "run";
  test::RecordingConsole console;
  auto first = SingleInstance::acquire(folder, console);
  ASSERT_EQ(first.role(), SingleInstance::Role::first);
  EXPECT_TRUE(first.locked());
  ASSERT_GE(first.wake_fd(), 0);
  EXPECT_TRUE(console.err_lines().empty());
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask keeps the permission and special bits and drops the file type.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Woken before the listener runs: the byte waits in the FIFO.
  EXPECT_EQ(second_copy_status(folder), 0);
  WakeCounter counter(/*hold_first=*/true);
  {
    // The inner scope ends the listener before the counter goes away and before the final count is
    // read.
    WakeListener listener(first.wake_fd(), counter.callback());
    ASSERT_TRUE(counter.wait_for(1));
    // While the first wake-up is being handled, five more copies start: one more wake-up.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(send_wake(folder), std::nullopt);
    // Only now may the first callback return. The five wakes sent meanwhile are waiting together
    // and have to come out as a single call.
    counter.release();
    ASSERT_TRUE(counter.wait_for(2));
    // A later copy is a wake-up of its own.
    EXPECT_EQ(second_copy_status(folder), 0);
    ASSERT_TRUE(counter.wait_for(3));
  }
  // One for the early byte, one for the burst of five and one for the later copy.
  EXPECT_EQ(counter.count(), 3);
}

TEST(SingleInstance, LockEndsWithTheFirstCopy) {
  test::TempDir temp("skiff-instance");
  const auto folder = temp / "run";
  test::RecordingConsole console;
  {
    auto first = SingleInstance::acquire(folder, console);
    ASSERT_TRUE(first.locked());
    // Both attempts come from one process, so the lock has to conflict between two openings of the
    // file. Record locks owned by the process would let the second one through.
    auto second = SingleInstance::acquire(folder, console);
    EXPECT_EQ(second.role(), SingleInstance::Role::second);
  }
  // Both earlier objects are gone by now, and the folder they left behind must not stand in the
  // way.
  auto next = SingleInstance::acquire(folder, console);
  EXPECT_EQ(next.role(), SingleInstance::Role::first);
  EXPECT_TRUE(next.locked());
  EXPECT_TRUE(console.err_lines().empty());
}

// One bad state of the folder. make receives the temporary base and the folder path, which does
// not exist yet.
struct HostileCase {
  const char* name;
  std::function<void(const std::filesystem::path& base, const std::filesystem::path& folder)> make;
  const char* line_prefix;
  bool runs_locked;
};

TEST(SingleInstance, AFolderThatIsNotOursRunsUnlockedWithOneLine) {
  const std::vector<HostileCase> cases{
      {"symlink to a folder of ours",
       [](const auto& base, const auto& folder) {
         std::filesystem::create_directory(base / "elsewhere");
         ::chmod((base / "elsewhere").c_str(), 0700);
         std::filesystem::create_directory_symlink(base / "elsewhere", folder);
       },
       "Failed to create single-instance mutex: ", false},
      {"open to other users",
       [](const auto&, const auto& folder) {
         // The mode of a new directory passes through the umask, so chmod sets the exact bits
         // afterwards.
         std::filesystem::create_directory(folder);
         ::chmod(folder.c_str(), 0777);
       },
       "Failed to create single-instance mutex: ", false},
      {"another user's folder",
       [](const auto&, const auto& folder) {
         std::filesystem::create_directory(folder);
         ::chmod(folder.c_str(), 0700);
         if (::chown(folder.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot hand a folder to another user";
       },
       "Failed to create single-instance mutex: ", false},
      {"a file in the folder's place", [](const auto&, const auto& folder) { std::ofstream(folder) << "x"; },
       "Failed to create single-instance mutex: ", false},
      {"a regular file planted as the wake FIFO",
       [](const auto&, const auto& folder) {
         std::filesystem::create_directory(folder);
         ::chmod(folder.c_str(), 0700);
         // The folder itself is in order, so the lock is still taken and only the wake-up is lost.
         std::ofstream(folder / "wake") << "x";
       },
       "Failed to create single-instance wake event: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir temp("skiff-instance");
    const auto folder = temp / "run";
    c.make(temp.path(), folder);
    if (testing::Test::IsSkipped()) continue;
    test::RecordingConsole console;
    auto instance = SingleInstance::acquire(folder, console);
    // Without a usable folder the copy still acts as the first one, so the program starts.
    EXPECT_EQ(instance.role(), SingleInstance::Role::first);
    EXPECT_EQ(instance.locked(), c.runs_locked);
    EXPECT_EQ(instance.wake_fd(), -1);
    auto lines = console.err_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(c.line_prefix, 0), 0u) << lines[0];
    // Matters for the symlink row: the link must not be followed to place a lock file in its
    // target.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(temp / "elsewhere") / "instance.lock"));
  }
}

TEST(SingleInstance, FolderFollowsTheRuntimeDirectory) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // Copied before setenv, which may invalidate the pointer from getenv.
  const std::string keep = saved ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", "/run/user/1234", 1);
  EXPECT_EQ(instance_folder(), std::filesystem::path("/run/user/1234/com.skiffdrop.harbor"));
  ::unsetenv("XDG_RUNTIME_DIR");
  // /tmp is shared by all users, so the user id keeps their folders apart.
  EXPECT_EQ(instance_folder(), std::filesystem::path("/tmp/skiffdrop-" + std::to_string(::geteuid())));
  if (saved) ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
}

}  // namespace
}  // namespace skiff::platform
