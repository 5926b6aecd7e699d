/*
 * Shows a path in the desktop's file manager in two attempts. The path is made absolute and sent
 * as a URI over the session bus; if that brings no reply, an opener program is started on the
 * folder instead. A detached thread reaps the opener, while the caller waits a limited time for
 * its exit status. Failures of the bus attempt stay silent, so an error returned to the caller is
 * about the opener.
 */
#include "platform/file_manager.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "platform/system_error.h"

extern char** environ;

namespace skiff::platform {

namespace fs = std::filesystem;

namespace {

struct ObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};

struct ErrorFree {
  void operator()(GError* error) const {
    if (error != nullptr) g_error_free(error);
  }
};

// True when the file manager service took the request.
bool ask_file_manager(const std::string& uri, bool is_folder, std::chrono::milliseconds timeout) {
  const std::string address = session_bus_address();
  if (address.empty()) return false;
  GError* raw_error = nullptr;
  // A private connection rather than GLib's shared one, so dropping it here affects no other user
  // of the bus. The message bus flag makes GLib register with the bus daemon, which is needed
  // before other calls.
  std::unique_ptr<GDBusConnection, ObjectUnref> bus(g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw_error));
  std::unique_ptr<GError, ErrorFree> error(raw_error);
  if (!bus) return false;
  const char* uris[] = {uri.c_str(), nullptr};
  // The format takes a null-terminated array of C strings and one more string. The new value has a
  // floating reference that the call below consumes, so it must not be released here.
  GVariant* arguments = g_variant_new("(^ass)", uris, "");
  // GLib expects an empty error slot for each call; an earlier error is already owned by the
  // pointer above.
  raw_error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      is_folder ? "ShowFolders" : "ShowItems", arguments, nullptr, G_DBUS_CALL_FLAGS_NONE,
      static_cast<gint>(timeout.count()), nullptr, &raw_error);
  error.reset(raw_error);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

// The opener hands the folder to a program and ends; one that ends with a failure found
// nothing to show it with. One that is still running after `verdict` is taken to be showing it
// (some openers wait for the program they started).
Status start_opener(const std::string& opener, const fs::path& folder, std::chrono::milliseconds verdict) {
  // Copies, because argv needs writable char pointers. They must stay alive until the spawn
  // returns.
  std::string program = opener;
  std::string target = folder.string();
  std::vector<char*> argv{program.data(), target.data(), nullptr};
  pid_t child = 0;
  const int started = ::posix_spawnp(&child, program.c_str(), nullptr, nullptr, argv.data(), environ);
  // posix_spawnp returns the error number itself instead of setting errno. No child is left to
  // reap in this case.
  if (started != 0) return fail(kNothingShowsFolders + ": " + program + ": " + system_error_text(started));
  // Shared with the thread, which may still be waiting for the opener long after this function has
  // returned.
  auto ended = std::make_shared<std::promise<int>>();
  std::future<int> status = ended->get_future();
  std::thread([child, ended] {
    int code = 0;
    // A signal can interrupt the wait before the child has ended, so it is repeated.
    while (::waitpid(child, &code, 0) < 0 && errno == EINTR) {
    }
    ended->set_value(code);
  }).detach();
  if (status.wait_for(verdict) != std::future_status::ready) return {};
  const int code = status.get();
  if (WIFEXITED(code) && WEXITSTATUS(code) == 0) return {};
  const std::string how =
      WIFEXITED(code) ? "exit status " + std::to_string(WEXITSTATUS(code)) : "signal " + std::to_string(WTERMSIG(code));
  return fail(kNothingShowsFolders + ": " + program + " ended with " + how);
}

}  // namespace

std::string file_uri(const fs::path& absolute_path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const unsigned char c : absolute_path.string()) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~' || c == '/';
    if (unreserved) {
      uri.push_back(static_cast<char>(c));
    } else {
      uri.push_back('%');
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 0xF]);
    }
  }
  return uri;
}

std::string session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0') {
    return address;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return {};
  const std::string socket = std::string(runtime) + "/bus";
  struct stat info {};
  // Without this test a leftover plain file, or no file at all, would be reported as a bus.
  if (::stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return {};
  return "unix:path=" + socket;
}

Status show_in_file_manager(const fs::path& path, bool is_folder, const FileManagerOptions& options) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  // If the absolute form cannot be worked out, the path is tried as it was given.
  if (ec) absolute = path;
  if (ask_file_manager(file_uri(absolute), is_folder, options.bus_timeout)) return {};
  // An absolute folder path starts with "/", so the opener never takes it for an option.
  return start_opener(options.opener, is_folder ? absolute : absolute.parent_path(), options.opener_verdict);
}

}  // namespace skiff::platform
