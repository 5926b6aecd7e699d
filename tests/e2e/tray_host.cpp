/*
 * Puts a StatusNotifierWatcher on a private bus and drives the tray items that register with it.
 * The constructor connects, exports the watcher object and claims its name, then starts a thread
 * that runs a main loop on a context of its own. Incoming calls are answered on that thread, while
 * tooltip, menu, activate and click block the thread that calls them until the item replies or the
 * call fails. The two sides meet in the list of registered items, which a mutex guards. A caller
 * takes a bus name from that list and passes it to the other methods.
 */
#include "tray_host.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace skiff::e2e {

namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
// GDBus checks incoming calls against this description, so serve sees just these two methods and
// property just these three names.
constexpr const char* kWatcherXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
 </interface>
</node>)xml";

}  // namespace

TrayHost::TrayHost(const std::filesystem::path& folder) : session_(folder / "session-bus") {
  // Comes before the early return because the destructor clears the mutex in either case.
  g_mutex_init(&mutex_);
  if (!session_.error().empty()) return;
  address_ = session_.address();

  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  // GDBus delivers an object's calls to the context that is the thread default when the object is
  // registered. Without this push they would not reach the loop that thread_ runs.
  g_main_context_push_thread_default(context_);
  bus_ = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (bus_ != nullptr) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable{&TrayHost::serve, &TrayHost::property, nullptr, {}};
    // The object is exported before the name is requested, so a client that sees the name appear
    // already finds the object behind it.
    g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    g_dbus_node_info_unref(node);
    // Flag 4 tells the bus not to queue the request. Answer 1 means this connection is now the
    // primary owner; if another held the name, the answer would be 3 and watcher_owned_ would stay
    // false.
    GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", kWatcher, 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply != nullptr) {
      guint32 answer = 0;
      g_variant_get(reply, "(u)", &answer);
      watcher_owned_ = answer == 1;
      g_variant_unref(reply);
    }
  }
  // The push also made this thread the owner of the context. It has to let go before the new
  // thread can run the loop on it.
  g_main_context_pop_thread_default(context_);
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
}

TrayHost::~TrayHost() {
  // loop_ is null only if the constructor returned early, and then there is no thread to join. The
  // join comes before the connection is released because the callbacks on that thread use this
  // object.
  if (loop_ != nullptr) {
    g_main_loop_quit(loop_);
    g_main_context_wakeup(context_);
    thread_.join();
  }
  if (bus_ != nullptr) {
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  if (loop_ != nullptr) g_main_loop_unref(loop_);
  if (context_ != nullptr) g_main_context_unref(context_);
  g_mutex_clear(&mutex_);
}

// Returns a copy, since serve may append from the loop's thread as soon as the lock is released.
std::vector<std::string> TrayHost::items() const {
  g_mutex_lock(&mutex_);
  auto copy = items_;
  g_mutex_unlock(&mutex_);
  return copy;
}

void TrayHost::serve(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
  auto* host = static_cast<TrayHost*>(self);
  const std::string name = method;
  if (name == "RegisterStatusNotifierItem") {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    // A path alone names an object of the sender.
    std::string item = service[0] == '/' ? std::string(sender) : std::string(service);
    g_mutex_lock(&host->mutex_);
    host->items_.push_back(item);
    g_mutex_unlock(&host->mutex_);
  }
  // A null value sends an empty reply. RegisterStatusNotifierHost gets it too, with nothing
  // recorded.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* TrayHost::property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                             gpointer self) {
  auto* host = static_cast<TrayHost*>(self);
  const std::string property = name;
  if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (property == "ProtocolVersion") return g_variant_new_int32(0);
  // Reached for RegisteredStatusNotifierItems. The builder is given its type up front, so an empty
  // list still yields a valid array.
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (const auto& item : host->items()) g_variant_builder_add(&list, "s", item.c_str());
  return g_variant_builder_end(&list);
}

// Returns a reply the caller must unref, or null on an error, after ten seconds without an answer,
// or if the reply does not match reply_type. A null reply_type accepts any reply.
GVariant* TrayHost::call(const std::string& item, const char* path, const char* interface, const char* method,
                         GVariant* arguments, const char* reply_type) {
  if (bus_ == nullptr) return nullptr;
  return g_dbus_connection_call_sync(bus_, item.c_str(), path, interface, method, arguments,
                                     reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr,
                                     G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
}

std::optional<std::string> TrayHost::tooltip(const std::string& item) {
  GVariant* reply = call(item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ToolTip"), "(v)");
  if (reply == nullptr) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<std::string> text;
  // The type is checked first because g_variant_get requires a format that matches the value.
  if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
    const gchar* title = nullptr;
    const gchar* body = nullptr;
    g_variant_get(value, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, &body);
    // Title "A" and body "b" give "A\nb"; an empty body gives "A" alone. The copy is made before
    // the unref below, as both pointers point into value.
    text = std::string(title) + (body[0] != '\0' ? std::string("\n") + body : "");
  }
  if (value != nullptr) g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

std::vector<TrayHost::Entry> TrayHost::menu(const std::string& item) {
  std::vector<Entry> entries;
  const gchar* all_properties[] = {nullptr};
  // Parent 0 is the root and depth -1 asks for the whole tree, but only the root's direct children
  // become entries. The empty name list requests all properties.
  GVariant* reply = call(item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii^as)", 0, -1, all_properties), "(u(ia{sv}av))");
  if (reply == nullptr) return entries;
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // Each child arrives wrapped in a variant, which must be opened before its id and properties
    // can be read.
    GVariant* child = g_variant_get_variant(boxed);
    Entry entry;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &entry.id);
    props = g_variant_get_child_value(child, 1);
    const gchar* label = nullptr;
    const gchar* type = nullptr;
    // An entry with neither a separator type nor a label is still listed, with an empty label, so
    // its id stays available to click.
    if (g_variant_lookup(props, "type", "&s", &type) && g_strcmp0(type, "separator") == 0) {
      entry.label = "-";
    } else if (g_variant_lookup(props, "label", "&s", &label)) {
      entry.label = label;
    }
    entries.push_back(entry);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return entries;
}

// True means that the item answered the call, not that anything visible followed.
bool TrayHost::activate(const std::string& item) {
  GVariant* reply =
      call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 10, 10), nullptr);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

// The id is one that menu returned for the same item.
bool TrayHost::click(const std::string& item, int id) {
  GVariant* reply = call(item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace skiff::e2e
