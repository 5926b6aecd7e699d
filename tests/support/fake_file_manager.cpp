/*
 * Stands in for the desktop's file manager on a private bus. The constructor starts the bus, hands
 * its address to a thread that executes Service::run, and blocks until run has reported success or
 * failure through settle. From then on on_call records incoming calls on that thread, while test
 * threads read them under the same mutex. One condition variable announces both the end of
 * start-up and each new call. The thread that opened the connection also takes it down after its
 * loop ends.
 */
#include "support/fake_file_manager.h"

#include <condition_variable>

#include <gio/gio.h>

namespace skiff::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kServiceName = "org.freedesktop.FileManager1";
constexpr const char* kObjectPath = "/org/freedesktop/FileManager1";
constexpr const char* kInterfaceXml = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowFolders"><arg type="as" name="URIs" direction="in"/><arg type="s" name="StartupId" direction="in"/></method>
    <method name="ShowItems"><arg type="as" name="URIs" direction="in"/><arg type="s" name="StartupId" direction="in"/></method>
    <method name="ShowItemProperties"><arg type="as" name="URIs" direction="in"/><arg type="s" name="StartupId" direction="in"/></method>
  </interface>
</node>)";

// Takes over the error: the message is copied before the error is freed, so the caller must not
// use the pointer again.
std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown failure";
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace

// State shared by the loop thread and the test's threads; mutex guards calls, settled and error.
// Both the owner and the thread hold it by shared pointer. context must stay declared before loop,
// whose initialiser uses it.
struct FakeFileManager::Service {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<FileManagerCall> calls;
  bool settled = false;  // ready, or failed with `error`
  std::string error;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);

  ~Service() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  // An empty failure means ready. Each path through run calls this once, so the waiting
  // constructor learns of every outcome.
  void settle(std::string failure) {
    std::lock_guard lock(mutex);
    error = std::move(failure);
    settled = true;
    changed.notify_all();
  }

  // Serves all three methods of the interface, since they share one signature; the recorded method
  // name tells them apart.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* service = static_cast<Service*>(data);
    FileManagerCall call;
    call.method = method;
    GVariantIter* uris = nullptr;
    const gchar* startup_id = nullptr;
    // The iterator is a new object and has to be freed, while the strings are borrowed from the
    // parameters and are therefore copied into the call.
    g_variant_get(parameters, "(as&s)", &uris, &startup_id);
    const gchar* uri = nullptr;
    while (g_variant_iter_next(uris, "&s", &uri)) call.uris.emplace_back(uri);
    g_variant_iter_free(uris);
    call.startup_id = startup_id;
    {
      // The call is recorded before the reply goes out, so a client that has its answer can
      // already be found in calls().
      std::lock_guard lock(service->mutex);
      service->calls.push_back(std::move(call));
      service->changed.notify_all();
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // The loop thread: connects, serves the object, owns the name, then runs until quit.
  void run(std::string address) {
    // GDBus delivers method calls to the context that is the thread's default when the object is
    // registered. Without this push they would go to the global context, which this loop does not
    // run.
    g_main_context_push_thread_default(context);
    GError* failure = nullptr;
    // This opens a connection of its own instead of the process-wide shared one, so closing it
    // below affects nobody else.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &failure);
    GDBusNodeInfo* info = nullptr;
    guint registration = 0;
    if (bus == nullptr) {
      settle("no connection to the private bus: " + take_error(failure));
    } else if ((info = g_dbus_node_info_new_for_xml(kInterfaceXml, &failure)) == nullptr) {
      settle("bad interface description: " + take_error(failure));
    } else {
      static const GDBusInterfaceVTable vtable = {&Service::on_call, nullptr, nullptr, {}};
      // The object is registered before the name is requested, so a client that sees the name
      // owned also finds the object behind it.
      registration =
          g_dbus_connection_register_object(bus, kObjectPath, info->interfaces[0], &vtable, this, nullptr, &failure);
      if (registration == 0) {
        settle("cannot serve the object: " + take_error(failure));
      } else {
        // DBUS_NAME_FLAG_DO_NOT_QUEUE; 1 is DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER.
        GVariant* reply =
            g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "RequestName", g_variant_new("(su)", kServiceName, 4u), G_VARIANT_TYPE("(u)"),
                                        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &failure);
        // Stays 0 if the call fails. As queueing is declined, a name held by another owner is
        // answered at once with a code other than 1.
        guint32 owner = 0;
        if (reply != nullptr) {
          g_variant_get(reply, "(u)", &owner);
          g_variant_unref(reply);
        }
        if (reply == nullptr) {
          settle("cannot own the name: " + take_error(failure));
        } else if (owner != 1) {
          settle("the name is taken");
        } else {
          settle("");
          g_main_loop_run(loop);
        }
        g_dbus_connection_unregister_object(bus, registration);
      }
    }
    // Failed starts come through here too, so each object is released only if it was created.
    if (info != nullptr) g_dbus_node_info_unref(info);
    if (bus != nullptr) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    // Lets the last idle callbacks of the connection run before the context goes.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
  }
};

FakeFileManager::FakeFileManager(const fs::path& folder)
    : bus_(std::make_unique<SessionBus>(folder)), service_(std::make_shared<Service>()) {
  error_ = bus_->error();
  // Without a bus no thread is started: loop_ stays unjoinable and calls() returns an empty list.
  if (!error_.empty()) return;
  auto service = service_;
  // The thread gets its own share of the service and a copy of the address, and does not touch
  // this object.
  loop_ = std::thread([service, address = bus_->address()] { service->run(address); });
  std::unique_lock lock(service_->mutex);
  // The predicate is tested before sleeping, so a service that settled before this point is not
  // missed.
  if (!service_->changed.wait_for(lock, 10s, [&] { return service_->settled; })) {
    error_ = "the file manager service did not start";
  } else {
    error_ = service_->error;
  }
}

FakeFileManager::~FakeFileManager() {
  if (loop_.joinable()) {
    bool running = false;
    {
      std::lock_guard lock(service_->mutex);
      running = service_->settled && service_->error.empty();
    }
    if (running) g_main_loop_quit(service_->loop);
    loop_.join();
  }
}

const std::string& FakeFileManager::address() const {
  return bus_->address();
}

std::vector<FileManagerCall> FakeFileManager::calls() const {
  std::lock_guard lock(service_->mutex);
  // Returns a copy, which later calls cannot change while the test inspects it.
  return service_->calls;
}

bool FakeFileManager::wait_for_calls(std::size_t count, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(service_->mutex);
  // Counts every call since the start, not since this wait began: after two recorded calls, a test
  // waiting for one more passes 3.
  return service_->changed.wait_for(lock, deadline, [&] { return service_->calls.size() >= count; });
}

}  // namespace skiff::test
