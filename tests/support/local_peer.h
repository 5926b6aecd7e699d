#pragma once

// The test peer as a child process on loopback (no discovery), its standard output on a pipe.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace skiff::test {

class LocalPeer {
 public:
  LocalPeer(const std::string& program, const std::filesystem::path& data_dir,
            const std::filesystem::path& download_dir, std::uint16_t port, const std::string& name);
  ~LocalPeer();
  LocalPeer(const LocalPeer&) = delete;
  LocalPeer& operator=(const LocalPeer&) = delete;

  // Reads output until it contains `text`.
  bool wait_for_line(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(60));
  // Sends SIGTERM and answers the exit status, or -1 when it does not end in time.
  int terminate(std::chrono::seconds timeout = std::chrono::seconds(20));
  // SIGKILL, then reaps the process.
  void kill();

  bool started() const { return pid_ > 0 && out_ >= 0; }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  std::string program_;
  int out_ = -1;
  bool reaped_ = false;
  std::string output_;
};

}  // namespace skiff::test
