// The program's output lines stay whole: lines of many threads, through several consoles, on
// standard output and standard error that both go to one file (as `2>&1` makes them), never
// cut into each other, and a line break inside a line does not make two lines of it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/file_bytes.h"
#include "support/temp_dir.h"
#include "util/events.h"

namespace skiff {
namespace {

// Standard output and standard error both into `path` while it lives.
class BothStreamsInto {
 public:
  explicit BothStreamsInto(const std::filesystem::path& path) {
    flush();
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    saved_out_ = ::dup(STDOUT_FILENO);
    saved_err_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDOUT_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~BothStreamsInto() {
    flush();
    ::dup2(saved_out_, STDOUT_FILENO);
    ::dup2(saved_err_, STDERR_FILENO);
    ::close(saved_out_);
    ::close(saved_err_);
    ::close(fd_);
  }
  BothStreamsInto(const BothStreamsInto&) = delete;
  BothStreamsInto& operator=(const BothStreamsInto&) = delete;

 private:
  static void flush() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
  }
  int fd_ = -1;
  int saved_out_ = -1;
  int saved_err_ = -1;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// Lines long enough that the streams write each in several pieces.
std::string line_of(int thread, int number) {
  const std::size_t length = 1 + static_cast<std::size_t>((thread * 7919 + number * 104'729) % 12'000);
  return "thread " + std::to_string(thread) + " line " + std::to_string(number) + " " +
         std::string(length, static_cast<char>('a' + thread)) + " end";
}

TEST(ConsoleLines, LinesOfManyThreadsAndConsolesOnBothStreamsNeverCutIntoEachOther) {
  test::TempDir dir("skiff-console-lines");
  const std::filesystem::path file = dir / "output.txt";
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  {
    BothStreamsInto redirected(file);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        // Each thread has a console of its own, and half of them also use the shared one.
        auto own = std::make_shared<Console>();
        for (int n = 0; n < kLines; ++n) {
          Console& console = t % 2 == 0 && n % 3 == 0 ? standard_console() : *own;
          if (n % 2 == 0) {
            console.out(line_of(t, n));
          } else {
            console.err(line_of(t, n));
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }

  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int n = 0; n < kLines; ++n) expected.insert(line_of(t, n));
  }
  const std::vector<std::string> lines = lines_of(test::read_file(file));
  EXPECT_EQ(lines.size(), expected.size());
  std::size_t cut = 0;
  for (const auto& line : lines) {
    if (expected.erase(line) == 0) ++cut;
  }
  EXPECT_EQ(cut, 0u) << "lines that are not one whole written line";
  EXPECT_TRUE(expected.empty()) << expected.size() << " lines missing";
}

TEST(ConsoleLines, ALineBreakInsideALineKeepsItOneLine) {
  test::TempDir dir("skiff-console-breaks");
  const std::filesystem::path file = dir / "output.txt";
  {
    BothStreamsInto redirected(file);
    Console console;
    console.out("Failed to read \"a\nb.txt\": no");
    console.err("line\r\nend\n");
    console.out("");
  }
  EXPECT_EQ(test::read_file(file), "Failed to read \"a\\nb.txt\": no\nline\\r\\nend\\n\n\n");
}

}  // namespace
}  // namespace skiff
