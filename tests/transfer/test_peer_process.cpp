/*
 * Starts the skiffdrop-peer program as a real child process on a free loopback port and drives it
 * from outside, with curl for HTTP requests and SIGTERM for the stop. What the peer prints is the
 * test's view of its state: output gathers in one growing string, which both the waits and the
 * later checks search. The order matters: the server's start line must appear before the first
 * request, and termination comes last.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "support/raw_tcp_client.h"
#include "support/temp_dir.h"

namespace skiff {
namespace {

using namespace std::chrono_literals;

// The test peer as a child process with its standard output on a pipe.
class PeerProcess {
 public:
  PeerProcess(const std::filesystem::path& data_dir, const std::filesystem::path& download_dir, std::uint16_t port) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(pipe_fds[1], STDOUT_FILENO);
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
      std::string binary = std::string(SKIFF_BINARY_DIR) + "/tools/skiffdrop-peer";
      std::string port_text = std::to_string(port);
      ::execl(binary.c_str(), binary.c_str(), "--data-dir", data_dir.c_str(), "--download-dir", download_dir.c_str(),
              "--port", port_text.c_str(), "--name", "Peer One", "--bind", "127.0.0.1", "--no-discovery",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    // With the parent's write end closed above, the child's exit shows up here as end of file
    // instead of a read that blocks until the timeout.
    out_ = pipe_fds[0];
  }
  // A child that terminate() has not collected is killed and waited for, so a test that fails
  // early leaves neither a running peer nor a zombie.
  ~PeerProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // Reads output until a line contains `text`.
  bool wait_for_line(const std::string& text, std::chrono::seconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The search covers all output since the start, so text that came in during an earlier wait
      // matches at once, and text split across two reads is still found.
      if (output_.find(text) != std::string::npos) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd poller{out_, POLLIN, 0};
      if (::poll(&poller, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::read(out_, buffer, sizeof buffer);
      // Zero bytes means the child's output has closed: no more can come, so the wait ends before
      // its deadline.
      if (n <= 0) return output_.find(text) != std::string::npos;
      output_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Sends SIGTERM and answers the exit status, or -1 when it does not end in time.
  int terminate(std::chrono::seconds timeout = 20s) {
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Once collected, the pid may be reused by the system, so the destructor must no longer
        // signal it.
        reaped_ = true;
        // A death by signal gets a value that no clean stop has: SIGTERM with its default action,
        // signal 15, gives 143.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);  // polling the child's exit, not synchronising with it
    }
    return -1;
  }

  // True once pipe and fork have worked; a failed exec shows only later, as exit status 127 and
  // closed output.
  bool started() const { return pid_ > 0 && out_ >= 0; }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  std::string output_;
};

std::string run_command(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  ::pclose(pipe);
  return output;
}

TEST(TestPeer, ServesHealthReceivesATextFromCurlAndStopsOnSigterm) {
  test::TempDir dir("skiff-peer");
  std::uint16_t port = test::free_loopback_port();
  PeerProcess peer(dir / "data", dir / "downloads", port);
  ASSERT_TRUE(peer.started());
  ASSERT_TRUE(peer.wait_for_line("HTTP transfer server started on port " + std::to_string(port))) << peer.output();
  EXPECT_NE(peer.output().find("Transfer server started on port " + std::to_string(port)), std::string::npos);

  std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::string health = run_command("curl -s --max-time 10 " + base + "/health");
  EXPECT_NE(health.find("\"device_name\":\"Peer One\""), std::string::npos) << health;
  EXPECT_NE(health.find("\"port\":" + std::to_string(port)), std::string::npos) << health;

  std::string answer = run_command(
      "curl -s --max-time 10 -X POST -H 'X-Device-Id: curl-peer' -H 'X-Message-Id: m-1' "
      "--data-binary 'hello from curl' " +
      base + "/text");
  EXPECT_EQ(answer, "ok");
  ASSERT_TRUE(peer.wait_for_line("event chat-message-updated {\"message_id\":\"m-1\",\"device_id\":\"curl-peer\""))
      << peer.output();
  EXPECT_NE(peer.output().find("\"file_name\":\"hello from curl\""), std::string::npos);
  EXPECT_NE(peer.output().find("event devices-changed null"), std::string::npos);

  // Zero needs the peer to catch SIGTERM and exit normally within the timeout.
  EXPECT_EQ(peer.terminate(), 0);
}

}  // namespace
}  // namespace skiff
