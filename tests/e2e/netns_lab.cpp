/*
 * Builds a small virtual network and size-limited disks with shell commands, and forks programs
 * into the network's namespaces with their input and output on pipes. The lab's set-up commands
 * share one runner, which keeps the first failure and skips what follows, so a caller can check
 * ok() once after several steps. Each started program has a reader thread that gathers its lines
 * under a mutex and wakes the callers waiting for one. Its exit is collected once, by wait_exit or
 * by the destructor.
 */
#include "netns_lab.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "support/sanitizer_exit.h"

namespace skiff::e2e {

std::optional<std::string> netns_unavailable() {
  if (geteuid() != 0) return "needs root";
  std::string probe = "skdisc-probe-" + std::to_string(getpid());
  if (std::system(("ip netns add " + probe + " >/dev/null 2>&1").c_str()) != 0) return "ip netns is unavailable";
  std::system(("ip netns del " + probe + " >/dev/null 2>&1").c_str());
  return std::nullopt;
}

bool NetLab::run(const std::string& command) {
  // Nothing clears error_, so after one failed command the lab can't be changed any more, only
  // deleted.
  if (!error_.empty()) return false;
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    error_ = "failed: " + command;
    return false;
  }
  return true;
}

NetLab::NetLab(std::string prefix, int hosts) {
  switch_ = prefix + "-sw";
  // Only namespaces made here are recorded, so the destructor leaves alone one that already
  // existed under the same name.
  if (run("ip netns add " + switch_)) created_.push_back(switch_);
  run("ip -n " + switch_ + " link add br0 type bridge");
  run("ip -n " + switch_ + " link set br0 up");
  for (int i = 0; i < hosts; ++i) {
    hosts_.push_back(prefix + "-h" + std::to_string(i));
    unplugged_.push_back(false);
    add_host(i);
  }
}

void NetLab::add_host(int i) {
  const std::string& host = hosts_.at(i);
  // restart_host comes through here again with a name already in created_; the search keeps it
  // from being listed twice.
  if (run("ip netns add " + host) && std::find(created_.begin(), created_.end(), host) == created_.end()) {
    created_.push_back(host);
  }
  std::string port = "p" + std::to_string(i);
  // unplug and set_link_up find the port by this name: host 1 has port p1 on the bridge and
  // address 10.77.0.2.
  run("ip -n " + switch_ + " link add " + port + " type veth peer name eth0 netns " + host);
  run("ip -n " + switch_ + " link set " + port + " master br0 up");
  run("ip -n " + host + " link set lo up");
  run("ip -n " + host + " addr add " + address(i) + "/24 dev eth0");
  run("ip -n " + host + " link set eth0 up");
  // Without a default route 255.255.255.255 has no way out.
  run("ip -n " + host + " route add default dev eth0");
}

bool NetLab::unplug(int i) {
  // Deleting a missing port would fail and block the lab for good, so a second unplug, or
  // restart_host after an unplug, skips the command.
  if (unplugged_.at(i)) return ok();
  // Deleting the bridge's end of the veth pair deletes the host's end too.
  unplugged_.at(i) = run("ip -n " + switch_ + " link del p" + std::to_string(i));
  return unplugged_.at(i);
}

bool NetLab::set_link_up(int i, bool up) {
  return run("ip -n " + switch_ + " link set p" + std::to_string(i) + (up ? " up" : " down"));
}

bool NetLab::restart_host(int i) {
  // The link goes first: a namespace lives on while sockets of its closed connections still
  // refer to it, and these must not reach the bridge any more.
  if (!unplug(i) || !run("ip netns del " + hosts_.at(i))) return false;
  add_host(i);
  unplugged_.at(i) = false;
  return ok();
}

NetLab::~NetLab() {
  for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
    // Not through run(), which would refuse to clean up after an earlier failure.
    std::system(("ip netns del " + *it + " >/dev/null 2>&1").c_str());
  }
}

SmallDisk::SmallDisk(const std::filesystem::path& at, const std::string& size, const std::string& source) : at_(at) {
  std::error_code ignored;
  std::filesystem::create_directories(at, ignored);
  mounted_ = std::system(("mount -t tmpfs -o size=" + size + " " + source + " " + at.string()).c_str()) == 0;
}

SmallDisk::~SmallDisk() {
  // A plain unmount fails while a file on the disk is still open; a detached one goes once the
  // last user does.
  if (mounted_) umount2(at_.c_str(), MNT_DETACH);
}

bool SmallDisk::grow(const std::string& size) {
  return std::system(("mount -o remount,size=" + size + " " + at_.string()).c_str()) == 0;
}

// When a pipe or the fork fails, pid_ stays -1 and started() is false. A failure inside the child
// shows only in its exit code: 126 for the namespace, 127 for the exec.
PeerProcess::PeerProcess(const std::string& netns, const std::string& program, std::vector<std::string> args,
                         Errors errors) {
  int in_pipe[2];
  int out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return;
  }
  std::string ns_path = "/run/netns/" + netns;
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These point into argv_text, which must stay unchanged until the exec. Both are built before
  // the fork because the child may not allocate.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    int ns = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(126);
    dup2(in_pipe[0], STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    if (errors == Errors::kWithOutput) dup2(out_pipe[1], STDERR_FILENO);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(in_pipe[0]);
  // With this write end still open here, the reader would never see end of file and the
  // destructor's join would hang.
  close(out_pipe[1]);
  if (pid < 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    return;
  }
  pid_ = pid;
  program_ = program;
  to_child_ = in_pipe[1];
  from_child_ = out_pipe[0];
  reader_ = std::thread([this] { read_output(); });
}

PeerProcess::~PeerProcess() {
  if (pid_ > 0 && !reaped_) {
    // A process that already ended but wasn't collected is unaffected by the kill, and waitpid
    // still gives its real status.
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
    test::expect_no_sanitizer_report(status_, program_);
  }
  if (to_child_ >= 0) close(to_child_);
  // The reader uses from_child_ until end of file, so the descriptor is closed only after the
  // join.
  if (reader_.joinable()) reader_.join();
  if (from_child_ >= 0) close(from_child_);
}

void PeerProcess::read_output() {
  std::string pending;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(from_child_, buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t pos;
    // One read may hold several lines or part of one: "ab\ncd" and then "e\n" give "ab" and "cde".
    while ((pos = pending.find('\n')) != std::string::npos) {
      std::lock_guard lock(mutex_);
      lines_.push_back(pending.substr(0, pos));
      pending.erase(0, pos + 1);
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  eof_ = true;
  changed_.notify_all();
}

void PeerProcess::send(const std::string& line) {
  if (to_child_ < 0) return;
  std::string text = line + "\n";
  [[maybe_unused]] ssize_t n = write(to_child_, text.data(), text.size());
}

// `match` runs with the mutex held, so it must not call lines() or line_count() on the same
// object. `next` lives across wake-ups, so no line is tested twice.
std::optional<std::string> PeerProcess::wait_line(const std::function<bool(const std::string&)>& match,
                                                  std::chrono::milliseconds timeout, std::size_t from) {
  std::unique_lock lock(mutex_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t next = from;
  for (;;) {
    for (; next < lines_.size(); ++next) {
      if (match(lines_[next])) return lines_[next];
    }
    // Checked after the lines, so a match among the last output of an ended process is still
    // found.
    if (eof_) return std::nullopt;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      for (; next < lines_.size(); ++next) {
        if (match(lines_[next])) return lines_[next];
      }
      return std::nullopt;
    }
  }
}

std::size_t PeerProcess::line_count() const {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

std::vector<std::string> PeerProcess::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void PeerProcess::signal(int number) {
  // Once reaped, the pid may belong to another process.
  if (pid_ > 0 && !reaped_) kill(pid_, number);
}

// Answers the raw wait status, not the exit code: exit(1) gives 256, a SIGKILL gives 9. Later
// calls return the stored status at once.
std::optional<int> PeerProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reaped_) {
    pid_t done = waitpid(pid_, &status_, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      test::expect_no_sanitizer_report(status_, program_);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

bool poll_until(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds every) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    // A failing condition is called twice in the last round, so one that counts its calls sees an
    // extra one. With a limit of 500 ms and looks every 200 ms, that round comes at about 600 ms.
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(every);
  }
}

}  // namespace skiff::e2e
