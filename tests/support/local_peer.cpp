/*
 * Runs a peer program as a child process and reads its standard output through a pipe.
 * wait_for_line gathers that output in output_, and terminate or kill collects the exit status and
 * hands it to the sanitizer check. reaped_ records that the status was collected, so that kill,
 * which the destructor also calls, leaves a finished child's pid alone.
 */
#include "support/local_peer.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "support/sanitizer_exit.h"

namespace skiff::test {

LocalPeer::LocalPeer(const std::string& program, const std::filesystem::path& data_dir,
                     const std::filesystem::path& download_dir, std::uint16_t port, const std::string& name) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return;
  // Built before the fork, so the child has no memory to allocate before it calls execl.
  const std::string port_text = std::to_string(port);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ::execl(program.c_str(), program.c_str(), "--data-dir", data_dir.c_str(), "--download-dir", download_dir.c_str(),
            "--port", port_text.c_str(), "--name", name.c_str(), "--bind", "127.0.0.1", "--no-discovery",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  out_ = pipe_fds[0];
  program_ = program;
}

LocalPeer::~LocalPeer() {
  kill();
  if (out_ >= 0) ::close(out_);
}

bool LocalPeer::wait_for_line(const std::string& text, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Searches everything received so far, so text that came during an earlier wait, or split over
    // two reads, is found. Any substring matches, not just a whole line.
    if (output_.find(text) != std::string::npos) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd poller{out_, POLLIN, 0};
    // A time-out or an interrupted poll goes back to the top, where the deadline decides.
    if (::poll(&poller, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) return output_.find(text) != std::string::npos;
    output_.append(buffer, static_cast<std::size_t>(n));
  }
}

int LocalPeer::terminate(std::chrono::seconds timeout) {
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      expect_no_sanitizer_report(status, program_);
      // Death by a signal is reported the way shells do: an unhandled SIGTERM, signal 15, gives
      // 143.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling the child's exit
  }
  // The child was still running at the deadline and has not been reaped, so kill can still end it.
  return -1;
}

void LocalPeer::kill() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  reaped_ = true;
  expect_no_sanitizer_report(status, program_);
}

}  // namespace skiff::test
