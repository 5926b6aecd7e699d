/*
 * Maps file ranges for reading and survives the bus error that a shrinking file causes.
 * `read_mapped` publishes the range it is about to read in a thread-local guard; the process-wide
 * SIGBUS handler compares the faulting address with that guard and either jumps back into
 * `read_mapped` or passes the signal on to the earlier handler.
 */
#include "platform/mapped_file.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>

namespace skiff::platform {

namespace {

// The mapped bytes this thread reads inside `read_mapped`, and where a bus error on them goes.
struct BusErrorGuard {
  // The range is half-open: `end` is the first byte that no longer belongs to it.
  sigjmp_buf resume;
  const unsigned char* begin = nullptr;
  const unsigned char* end = nullptr;
};

// Per thread, because SIGBUS from a bad read is delivered to the thread that made it.
thread_local BusErrorGuard* t_guard = nullptr;
struct sigaction g_previous {};

void on_bus_error(int signal, siginfo_t* info, void* context) {
  BusErrorGuard* guard = t_guard;
  const auto* at = static_cast<const unsigned char*>(info->si_addr);
  if (guard != nullptr && at >= guard->begin && at < guard->end) siglongjmp(guard->resume, 1);
  // Not a read of ours: whatever was there before deals with it.
  if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
    g_previous.sa_sigaction(signal, info, context);
    return;
  }
  if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(signal);
    return;
  }
  // The default action, delivered once this handler returns: the process ends as it would have.
  ::sigaction(SIGBUS, &g_previous, nullptr);
  ::raise(SIGBUS);
}

// The handler is installed once per process; a second installation would store `on_bus_error`
// itself as the previous handler.
void take_bus_errors() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction action {};
    action.sa_sigaction = &on_bus_error;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &g_previous);
  });
}

}  // namespace

std::size_t mapping_granularity() {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

const unsigned char* map_file_range(int fd, std::uint64_t offset, std::size_t length) {
  // mmap refuses a length of zero.
  if (length == 0) return nullptr;
  void* data = ::mmap(nullptr, length, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, static_cast<off_t>(offset));
  if (data == MAP_FAILED) return nullptr;
  return static_cast<const unsigned char*>(data);
}

void unmap_file_range(const unsigned char* data, std::size_t length) {
  if (data != nullptr) ::munmap(const_cast<unsigned char*>(data), length);
}

bool read_mapped(const unsigned char* data, std::size_t size,
                 void (*visit)(void* context, const unsigned char* data, std::size_t size), void* context) {
  take_bus_errors();
  BusErrorGuard guard;
  guard.begin = data;
  guard.end = data + size;
  // Returns 0 when set up and 1 after the handler's jump. Saving the signal mask matters: SIGBUS
  // is blocked while its handler runs, and the jump skips the normal return that would unblock it.
  if (sigsetjmp(guard.resume, 1) != 0) {
    t_guard = nullptr;
    return false;
  }
  t_guard = &guard;
  visit(context, data, size);
  // Cleared before `guard` leaves scope. For the same reason `visit` must not call `read_mapped`
  // itself: the inner call would drop the outer guard.
  t_guard = nullptr;
  return true;
}

}  // namespace skiff::platform
