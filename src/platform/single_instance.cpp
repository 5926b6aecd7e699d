/*
 * Keeps one running copy per user and carries wake-ups between copies. `acquire` checks the
 * private folder, opens the FIFO and then tries the lock; the copy that gets it keeps both
 * descriptors, and one that finds it taken writes a wake byte and becomes the second. In the first
 * copy a `WakeListener` thread polls the FIFO beside an eventfd that its destructor uses to stop
 * it.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "platform/system_error.h"

namespace skiff::platform {

namespace {

constexpr const char* kLockName = "instance.lock";
constexpr const char* kWakeName = "wake";

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Opens (creating when missing) the FIFO read-write, so that this process is a reader and a
// writer at once: opening never blocks and written bytes are kept while nobody reads.
int open_wake_fifo(const std::filesystem::path& folder, int& error) {
  const auto path = folder / kWakeName;
  if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) {
    error = errno;
    return -1;
  }
  // O_NONBLOCK is what lets the listener drain the FIFO until it is empty, and a writer give up on
  // a full one.
  int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  // The check is made on the open descriptor, so it describes the very object that will be written
  // to, whatever happens to the name.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = errno;
    ::close(fd);
    return -1;
  }
  if (!S_ISFIFO(st.st_mode) || st.st_uid != ::geteuid()) {
    // Something else took the name; it is never written to.
    error = EEXIST;
    ::close(fd);
    return -1;
  }
  return fd;
}

bool write_wake_byte(int fd) {
  const char byte = 1;
  ssize_t n = ::write(fd, &byte, 1);
  // A full FIFO already holds a wake-up.
  return n == 1 || errno == EAGAIN;
}

}  // namespace

std::filesystem::path instance_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative or empty value is ignored, as it would depend on the working directory.
  if (runtime != nullptr && *runtime == '/') return std::filesystem::path(runtime) / "com.skiffdrop.harbor";
  return std::filesystem::path("/tmp") / ("skiffdrop-" + std::to_string(::geteuid()));
}

// An existing folder is not refused by mkdir; it has to pass the checks below, and lstat looks at
// the name itself without following a link.
std::optional<std::string> claim_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return "cannot create " + folder.string() + ": " + last_system_error_text();
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return "cannot inspect " + folder.string() + ": " + last_system_error_text();
  if (S_ISLNK(st.st_mode)) return folder.string() + " is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return folder.string() + " is not a folder";
  if (st.st_uid != ::geteuid()) return folder.string() + " belongs to another user";
  // The mode must be exactly 0700; set-id and sticky bits are refused as well.
  if ((st.st_mode & 07777) != 0700) return folder.string() + " is open to other users";
  return std::nullopt;
}

SingleInstance SingleInstance::acquire(const std::filesystem::path& folder, Console& console) {
  SingleInstance instance;
  if (auto refused = claim_private_folder(folder)) {
    console.err("Failed to create single-instance mutex: " + *refused);
    return instance;
  }

  int wake_error = 0;
  instance.wake_fd_ = open_wake_fifo(folder, wake_error);
  if (instance.wake_fd_ < 0) console.err("Failed to create single-instance wake event: " + system_error_text(wake_error));

  const auto lock_path = folder / kLockName;
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    console.err("Failed to create single-instance mutex: " + last_system_error_text());
    return instance;
  }
  // The lock belongs to this open file and lasts until it is closed, so a copy that dies leaves no
  // stale lock behind, even though the file stays.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    instance.lock_fd_ = fd;
    return instance;
  }
  // Saved first, because close may change errno.
  const int lock_error = errno;
  ::close(fd);
  // Only EWOULDBLOCK means that another copy holds the lock. After other errors this copy carries
  // on as the first, without a lock.
  if (lock_error != EWOULDBLOCK) {
    console.err("Failed to create single-instance mutex: " + system_error_text(lock_error));
    return instance;
  }

  instance.role_ = Role::second;
  if (instance.wake_fd_ < 0 || !write_wake_byte(instance.wake_fd_)) {
    // Without a FIFO the reason is the one saved when opening it; otherwise errno still comes from
    // the failed write.
    const int code = instance.wake_fd_ < 0 ? wake_error : errno;
    console.err("Failed to open single-instance wake event: " + system_error_text(code));
  }
  close_fd(instance.wake_fd_);
  return instance;
}

// The source is left with -1 in both descriptors, so its destructor closes nothing and the lock
// stays held.
SingleInstance::SingleInstance(SingleInstance&& other) noexcept
    : role_(other.role_),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      wake_fd_(std::exchange(other.wake_fd_, -1)) {}

SingleInstance::~SingleInstance() {
  close_fd(wake_fd_);
  close_fd(lock_fd_);
}

std::optional<std::string> send_wake(const std::filesystem::path& folder) {
  int error = 0;
  int fd = open_wake_fifo(folder, error);
  if (fd < 0) return system_error_text(error);
  std::optional<std::string> failure;
  if (!write_wake_byte(fd)) failure = last_system_error_text();
  ::close(fd);
  return failure;
}

// `wake_fd` stays the caller's: it is not closed here and must remain open until this object is
// gone. With either descriptor missing no thread starts, and `on_wake` is not called.
WakeListener::WakeListener(int wake_fd, std::function<void()> on_wake)
    : wake_fd_(wake_fd), on_wake_(std::move(on_wake)) {
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ >= 0 && stop_fd_ >= 0) thread_ = std::thread([this] { run(); });
}

// The order matters: the write ends the poll, the join waits for a running `on_wake_`, and only
// then can the eventfd be closed.
WakeListener::~WakeListener() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  close_fd(stop_fd_);
}

void WakeListener::run() {
  for (;;) {
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stopping comes first, so a wake-up that arrives together with the stop is dropped.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    char buffer[256];
    while (::read(wake_fd_, buffer, sizeof buffer) > 0) {
    }
    // Runs on the listener's thread, so it must not destroy the listener, which would then join
    // itself.
    on_wake_();
  }
}

}  // namespace skiff::platform
