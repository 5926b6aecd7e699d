// No child process of the program holds a descriptor of its back end: the web engine starts its
// helper processes with every descriptor that is not close-on-exec. A listener kept alive in
// a child would go on holding the old transfer port after a port change.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <thread>

#include "command_fixture.h"
#include "discovery/discovery_service.h"
#include "support/eventually.h"

extern char** environ;

namespace skiff::test {
namespace {

namespace fs = std::filesystem;

// A child started the way the web engine starts its processes: plain exec, no descriptor
// closed on the way. Killed when it goes.
class Child {
 public:
  Child() {
    char sleep_program[] = "/bin/sleep";
    char seconds[] = "60";
    char* argv[] = {sleep_program, seconds, nullptr};
    if (::posix_spawn(&pid_, sleep_program, nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The descriptor numbers the child holds once it runs the new program.
  std::set<int> descriptors() const {
    std::set<int> fds;
    const fs::path folder = "/proc/" + std::to_string(pid_) + "/fd";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) fds.insert(std::stoi(entry.path().filename().string()));
    return fds;
  }
  bool execed() const {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec) == fs::path("/usr/bin/sleep") ||
           fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec) == fs::path("/bin/sleep");
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

sockaddr_in local_address(int fd, bool peer) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (peer) {
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size);
  } else {
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  }
  return address;
}

bool same(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

std::set<int> open_descriptors() {
  std::set<int> fds;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    fds.insert(std::stoi(entry.path().filename().string()));
  }
  return fds;
}

// Sockets of this process whose own address (or, with `peer_side`, whose peer) is `address`.
std::set<int> sockets_at(const sockaddr_in& address, bool peer_side) {
  std::set<int> found;
  for (int fd : open_descriptors()) {
    int type = 0;
    socklen_t size = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0) continue;
    sockaddr_in own = local_address(fd, peer_side);
    if (own.sin_family == AF_INET && same(own, address)) found.insert(fd);
  }
  return found;
}

// Descriptors that point at a file whose path starts with `prefix`.
std::set<int> files_at(const fs::path& prefix) {
  std::set<int> found;
  for (int fd : open_descriptors()) {
    std::error_code ec;
    const fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (!ec && target.string().rfind(prefix.string(), 0) == 0) found.insert(fd);
  }
  return found;
}

bool refuses(std::uint16_t port) {
  RawTcpClient client;
  return !client.connect(port);
}

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback_address(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const std::uint16_t port = ntohs(local_address(fd, false).sin_port);
  ::close(fd);
  return port;
}

class CloseOnExec : public CommandTest {
 protected:
  Answer change_port(std::uint16_t port) {
    Settings settings = stored_settings();
    settings.transfer_port = port;
    return call("update_settings", R"({"settings":)" + settings_to_json(settings) + "}");
  }
};

TEST_F(CloseOnExec, NoChildHoldsASocketOrFileOfTheBackEnd) {
  // An accepted connection, held open.
  RawTcpClient client;
  ASSERT_TRUE(client.connect(server_port()));

  // An outgoing connection of the back end: a health probe to a listener of the test that
  // never answers.
  const int probe_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in probe_address = loopback_address(0);
  ASSERT_EQ(::bind(probe_listener, reinterpret_cast<sockaddr*>(&probe_address), sizeof probe_address), 0);
  ASSERT_EQ(::listen(probe_listener, 4), 0);
  Device peer = make_device("probed", "127.0.0.1", 1);
  peer.port = ntohs(local_address(probe_listener, false).sin_port);
  put_live(peer);
  auto probing = start_call(*dispatcher_, "refresh_devices_now", "{}");
  int probed = -1;
  ASSERT_TRUE(eventually([&] { return (probed = ::accept4(probe_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0; }));

  std::map<std::string, std::set<int>> ours;
  ours["transfer listener"] = sockets_at(loopback_address(server_port()), false);
  // The back end's side of the test's connection: the transfer port, with a peer.
  ASSERT_TRUE(eventually([&] {
    for (int fd : open_descriptors()) {
      const sockaddr_in own = local_address(fd, false);
      if (own.sin_family == AF_INET && ntohs(own.sin_port) == server_port() && local_address(fd, true).sin_port != 0) {
        ours["accepted connection"].insert(fd);
      }
    }
    return !ours["accepted connection"].empty();
  }));
  ours["health probe"] = sockets_at(local_address(probed, true), false);
  ours["discovery sockets"] = {state_->discovery->recv_socket.native_handle(),
                               state_->discovery->send_socket.native_handle()};
  ours["database files"] = files_at(database_path_);

  Child child;
  ASSERT_GT(child.pid(), 0);
  ASSERT_TRUE(eventually([&] { return child.execed(); }));
  const std::set<int> inherited = child.descriptors();
  for (const auto& [what, fds] : ours) {
    EXPECT_FALSE(fds.empty()) << "found no " << what;
    for (int fd : fds) {
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << what << " (descriptor " << fd << ") is not close-on-exec";
      EXPECT_EQ(inherited.count(fd), 0u) << "the child holds the " << what << " (descriptor " << fd << ")";
    }
  }
  ::close(probed);
  ::close(probe_listener);
  (void)probing.get();
}

// After a port change the old port refuses connections at once, though a child started while
// it was open still runs, and it can be chosen again.
TEST_F(CloseOnExec, TheOldPortIsFreeAfterAChangeEvenWithAChildRunning) {
  const std::uint16_t old_port = server_port();
  Child child;
  ASSERT_TRUE(eventually([&] { return child.execed(); }));
  const std::uint16_t new_port = free_port();
  Answer moved = change_port(new_port);
  ASSERT_TRUE(moved.ok) << moved.json;
  // The old listener closes right after the answer; a child that had inherited it would keep
  // it open (and answering nothing) for as long as it lives.
  EXPECT_TRUE(eventually([&] { return refuses(old_port); }));
  EXPECT_TRUE(health_answers(new_port));
  Answer back = change_port(old_port);
  ASSERT_TRUE(back.ok) << back.json;
  EXPECT_TRUE(health_answers(old_port));
}

}  // namespace
}  // namespace skiff::test
