#pragma once

// Hosts in network namespaces on one bridge, and test peers started inside them.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace skiff::e2e {

// Whether this process may create network namespaces (root and a working `ip netns`); the
// reason when it may not.
std::optional<std::string> netns_unavailable();

// Looks at `condition` every `every` until it holds or `limit` has passed; the last look decides.
bool poll_until(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds every = std::chrono::milliseconds(200));

// A switch namespace holding a bridge, and one namespace per host joined to it by a veth pair:
// host i gets 10.77.0.(i+1)/24 on "eth0" with a default route on the link. Everything is
// deleted when the lab goes, whatever happened in between.
class NetLab {
 public:
  NetLab(std::string prefix, int hosts);
  ~NetLab();
  NetLab(const NetLab&) = delete;
  NetLab& operator=(const NetLab&) = delete;

  // Host i's link to the bridge is pulled out: nothing it sends reaches anyone any more.
  bool unplug(int i);
  // Host i's port on the bridge goes down (the cable pulled at the switch) or up again; the host
  // keeps its address, routes and sockets.
  bool set_link_up(int i, bool up);
  // Host i as a machine that was restarted: its namespace (with every socket and connection
  // state in it) is deleted, its link pulled out first when it is still in, and both are made
  // again with the same address on the same bridge.
  bool restart_host(int i);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& host(int i) const { return hosts_.at(i); }
  std::string address(int i) const { return "10.77.0." + std::to_string(i + 1); }

 private:
  bool run(const std::string& command);
  void add_host(int i);
  std::string switch_;
  std::vector<std::string> hosts_;
  std::vector<bool> unplugged_;
  std::vector<std::string> created_;
  std::string error_;
};

// A tmpfs of a given size mounted at a folder (made when missing) under the source name
// `source`, which names the test process after its lab's prefix so that the lab's clean-up can
// find it; unmounted when the object goes.
class SmallDisk {
 public:
  SmallDisk(const std::filesystem::path& at, const std::string& size, const std::string& source);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool grow(const std::string& size);
  bool ok() const { return mounted_; }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

// A process started inside a namespace, with its standard input and output on pipes.
class PeerProcess {
 public:
  // Where the process's standard error goes: to the test's own (for failure reports), or into
  // the same pipe as its standard output, as `2>&1` does, so that its lines are read as one
  // stream with the others.
  enum class Errors { kToTestOutput, kWithOutput };
  PeerProcess(const std::string& netns, const std::string& program, std::vector<std::string> args,
              Errors errors = Errors::kToTestOutput);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void send(const std::string& line);
  // The first line at index `from` or later that satisfies `match`, waiting up to `timeout`.
  std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& match,
                                       std::chrono::milliseconds timeout, std::size_t from = 0);
  std::size_t line_count() const;
  std::vector<std::string> lines() const;
  void signal(int number);
  // The exit status once the process ended, waiting up to `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

 private:
  void read_output();
  pid_t pid_ = -1;
  std::string program_;
  int to_child_ = -1;
  int from_child_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool eof_ = false;
  std::thread reader_;
};

}  // namespace skiff::e2e
