/*
 * Puts an icon with a menu in the desktop's tray over D-Bus. The constructor sets up the menu,
 * then the item object, then the bus name, and watches for the watcher; the rest happens in
 * callbacks from the main loop. Once the name is owned and a watcher is present, the item
 * registers itself and then asks whether a host is there to draw it. Each answer or loss ends in
 * `set_hosted`, which passes it to the owner. Hosts read the item through `get_property` and
 * report clicks through `call_method`.
 */
#include "app/status_notifier_item.h"

#include <unistd.h>

#include <libdbusmenu-glib/dbusmenu-glib.h>

#include "app/icons.h"
#include "platform/file_manager.h"

namespace skiff::app {

namespace {

// Serves as the bus name and also as the interface name in the calls, the property query and the
// signal subscription below.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kIconName = "com.skiffdrop.harbor";

// GDBus checks incoming calls and reads against this description, so the types that `get_property`
// returns must match the signatures here, such as "(sa(iiay)ss)" for ToolTip.
constexpr const char* kIntrospection = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)xml";

// The icon as the item's pixmaps: ARGB32 in network byte order, a few sizes for the host.
GVariant* icon_pixmaps() {
  GVariantBuilder list;
  // The type is given up front, so the list is still a valid empty array when no size of the icon
  // loads.
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  for (int size : {16, 24, 32, 48, 64}) {
    GdkPixbuf* icon = load_icon(size);
    if (icon == nullptr) continue;
    // Both branches give a reference of our own, so `rgba` and `icon` are each released once
    // below. An added alpha channel is fully opaque, and the loop can then count on four bytes a
    // pixel.
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(icon) ? g_object_ref(icon) : gdk_pixbuf_add_alpha(icon, FALSE, 0, 0, 0);
    const int width = gdk_pixbuf_get_width(rgba);
    const int height = gdk_pixbuf_get_height(rgba);
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
    GByteArray* argb = g_byte_array_sized_new(static_cast<guint>(width * height * 4));
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // Rows may be padded, so a row starts at y * stride and not at y * width * 4.
        const guchar* p = pixels + y * stride + x * 4;
        // Alpha moves from last to first: a pixel stored as 10, 20, 30, 255 goes out as 255, 10,
        // 20, 30.
        const guchar bytes[4] = {p[3], p[0], p[1], p[2]};
        g_byte_array_append(argb, bytes, 4);
      }
    }
    // This copies the bytes, so the array can be freed right after. A 16 by 16 icon gives 16 * 16
    // * 4 = 1024 bytes.
    GVariant* data = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb->data, argb->len, 1);
    g_variant_builder_add(&list, "(ii@ay)", width, height, data);
    g_byte_array_unref(argb);
    g_object_unref(rgba);
    g_object_unref(icon);
  }
  // Sinking the floating reference makes the caller an owner, so the value can be kept and handed
  // out many times.
  return g_variant_ref_sink(g_variant_builder_end(&list));
}

// Appends an entry to `parent` and returns it; a null label makes a separator instead.
DbusmenuMenuitem* menu_item(DbusmenuMenuitem* parent, const char* label) {
  DbusmenuMenuitem* item = dbusmenu_menuitem_new();
  if (label != nullptr) {
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, label);
  } else {
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
  }
  dbusmenu_menuitem_child_append(parent, item);
  return item;
}

}  // namespace

GDBusConnection* StatusNotifierItem::session_bus() {
  // The address is checked first because GIO may try to launch a bus when it finds none. A failed
  // connection also gives null.
  if (platform::session_bus_address().empty()) return nullptr;
  return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
}

// Asks the bus daemon itself, which answers without starting the watcher. This blocks for up to 2
// seconds, and a failed or late answer counts as no watcher.
bool StatusNotifierItem::watcher_present(GDBusConnection* bus) {
  if (bus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kWatcherName),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

StatusNotifierItem::StatusNotifierItem(GDBusConnection* bus, std::string icon_theme_dir, TrayTextsOwned texts,
                                       std::function<void()> on_activate, std::function<void()> on_quit,
                                       std::function<void(bool)> hosted)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
      icon_theme_dir_(std::move(icon_theme_dir)),
      texts_(std::move(texts)),
      on_activate_(std::move(on_activate)),
      on_quit_(std::move(on_quit)),
      on_hosted_(std::move(hosted)),
      bus_name_("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1"),
      cancellable_(g_cancellable_new()),
      pixmaps_(icon_pixmaps()) {
  // The menu first: a host that sees the item asks for it at once.
  menu_server_ = dbusmenu_server_new(kMenuPath);
  menu_root_ = dbusmenu_menuitem_new();
  show_item_ = menu_item(menu_root_, texts_.show.c_str());
  menu_item(menu_root_, nullptr);
  quit_item_ = menu_item(menu_root_, texts_.quit.c_str());
  g_signal_connect(show_item_, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                   G_CALLBACK(+[](DbusmenuMenuitem*, guint, gpointer self) {
                     static_cast<StatusNotifierItem*>(self)->on_activate_();
                   }),
                   this);
  g_signal_connect(quit_item_, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                   G_CALLBACK(+[](DbusmenuMenuitem*, guint, gpointer self) {
                     static_cast<StatusNotifierItem*>(self)->on_quit_();
                   }),
                   this);
  dbusmenu_server_set_root(menu_server_, menu_root_);

  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable{&StatusNotifierItem::call_method, &StatusNotifierItem::get_property,
                                           nullptr, {}};
  // The object is registered before the name is requested, so that a host which learns of the name
  // finds the properties already served. The registration keeps its own reference to the interface
  // description, and the node can go.
  object_id_ = g_dbus_connection_register_object(bus_, kItemPath, node->interfaces[0], &vtable, this, nullptr, nullptr);
  g_dbus_node_info_unref(node);

  // Owning the name is asynchronous: the constructor returns before either callback has run, and
  // `hosted` stays false until a host is confirmed.
  own_id_ = g_bus_own_name_on_connection(
      bus_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, gpointer self) {
        auto* item = static_cast<StatusNotifierItem*>(self);
        item->name_owned_ = true;
        item->register_with_watcher();
      },
      +[](GDBusConnection*, const gchar*, gpointer self) {
        auto* item = static_cast<StatusNotifierItem*>(self);
        item->name_owned_ = false;
        item->set_hosted(false);
      },
      this, nullptr);
  // One of the two callbacks also runs for the state at the start, so a missing watcher is
  // reported as not hosted. When a watcher restarts, the item goes to not hosted and then
  // registers again.
  watch_id_ = g_bus_watch_name_on_connection(
      bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        auto* item = static_cast<StatusNotifierItem*>(self);
        item->watcher_ = true;
        item->register_with_watcher();
      },
      +[](GDBusConnection*, const gchar*, gpointer self) {
        auto* item = static_cast<StatusNotifierItem*>(self);
        item->watcher_ = false;
        item->set_hosted(false);
      },
      this, nullptr);
  // A host that starts after our registration.
  host_signal_id_ = g_dbus_connection_signal_subscribe(
      bus_, nullptr, kWatcherName, "StatusNotifierHostRegistered", kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer self) {
        // Registering again also repeats the host query that follows it, which is how an item that
        // was not hosted becomes hosted.
        static_cast<StatusNotifierItem*>(self)->register_with_watcher();
      },
      this, nullptr);
}

StatusNotifierItem::~StatusNotifierItem() {
  // Cancel before anything is released: a pending call still runs its callback later, with a
  // pointer to this item that is dangling by then. The cancelled error tells the callback not to
  // touch it.
  g_cancellable_cancel(cancellable_);
  g_dbus_connection_signal_unsubscribe(bus_, host_signal_id_);
  g_bus_unwatch_name(watch_id_);
  g_bus_unown_name(own_id_);
  g_dbus_connection_unregister_object(bus_, object_id_);
  g_object_unref(menu_server_);
  g_object_unref(menu_root_);
  g_variant_unref(pixmaps_);
  g_object_unref(cancellable_);
  g_object_unref(bus_);
}

void StatusNotifierItem::register_with_watcher() {
  // The name and the watcher can turn up in either order, and both callbacks come here. If the
  // name is acquired first, that call returns because `watcher_` is false, and the watcher's
  // callback then does the registration.
  if (!name_owned_ || !watcher_) return;
  g_dbus_connection_call(
      bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
      g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, cancellable_,
      +[](GObject* source, GAsyncResult* result, gpointer self) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply == nullptr) {
          // Cancelled: the item is gone. Refused: no icon from this host.
          const bool gone = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
          g_error_free(error);
          if (!gone) static_cast<StatusNotifierItem*>(self)->set_hosted(false);
          return;
        }
        g_variant_unref(reply);
        // A successful reply means the item was not cancelled, so it is still alive and can start
        // the second call with the same cancellable.
        auto* item = static_cast<StatusNotifierItem*>(self);
        // Registered; shown once the watcher also has a host that draws items.
        g_dbus_connection_call(
            item->bus_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, item->cancellable_,
            +[](GObject* bus, GAsyncResult* answer, gpointer data) {
              GError* failure = nullptr;
              GVariant* property = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), answer, &failure);
              if (property == nullptr) {
                // The item can also be destroyed between the two calls, so the same check is
                // needed again here.
                const bool gone = g_error_matches(failure, G_IO_ERROR, G_IO_ERROR_CANCELLED);
                g_error_free(failure);
                if (!gone) static_cast<StatusNotifierItem*>(data)->set_hosted(false);
                return;
              }
              GVariant* value = nullptr;
              g_variant_get(property, "(v)", &value);
              // The reply type "(v)" lets a value of another type through, so the type is checked
              // before it is read; anything but a true boolean counts as no host.
              const bool host = value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
                                g_variant_get_boolean(value);
              if (value != nullptr) g_variant_unref(value);
              g_variant_unref(property);
              static_cast<StatusNotifierItem*>(data)->set_hosted(host);
            },
            item);
      },
      this);
}

// The field is set first, so that `hosted()` already agrees when the callback asks. The callback
// also runs when the value has not changed, so it must bear repeats.
void StatusNotifierItem::set_hosted(bool hosted) {
  hosted_ = hosted;
  if (on_hosted_) on_hosted_(hosted);
}

void StatusNotifierItem::emit_signal(const char* name, GVariant* parameters) {
  // A null destination broadcasts the signal to whoever listens on the bus.
  g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, name, parameters, nullptr);
}

void StatusNotifierItem::set_texts(TrayTextsOwned texts) {
  // The new texts must be stored before the signal goes out, because a host answers it by reading
  // ToolTip again, and that is built from `texts_` on each read. The two labels are pushed through
  // the menu items instead.
  texts_ = std::move(texts);
  dbusmenu_menuitem_property_set(show_item_, DBUSMENU_MENUITEM_PROP_LABEL, texts_.show.c_str());
  dbusmenu_menuitem_property_set(quit_item_, DBUSMENU_MENUITEM_PROP_LABEL, texts_.quit.c_str());
  emit_signal("NewToolTip");
}

GVariant* StatusNotifierItem::get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                           const gchar* name, GError**, gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  const std::string property = name;
  if (property == "Category") return g_variant_new_string("Communications");
  if (property == "Id") return g_variant_new_string(kIconName);
  if (property == "Title") return g_variant_new_string("Skiffdrop");
  if (property == "Status") return g_variant_new_string("Active");
  if (property == "WindowId") return g_variant_new_int32(0);
  if (property == "IconName") return g_variant_new_string(kIconName);
  if (property == "IconThemePath") return g_variant_new_string(item->icon_theme_dir_.c_str());
  // GDBus releases one reference to the value it gets, so an extra one is taken here. Without it
  // the first read would use up the reference that the destructor drops.
  if (property == "IconPixmap") return g_variant_ref(item->pixmaps_);
  if (property == "OverlayIconName" || property == "AttentionIconName") return g_variant_new_string("");
  if (property == "ToolTip") {
    // The "@" format takes a reference of its own to the pixmaps, so none is added here. The
    // tooltip text goes in the title field, and the longer description stays empty.
    return g_variant_new("(s@a(iiay)ss)", kIconName, item->pixmaps_, item->texts_.tooltip.c_str(), "");
  }
  // False tells the host that a click should activate the item and not just open its menu.
  if (property == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (property == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

void StatusNotifierItem::call_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                     GVariant*, GDBusMethodInvocation* invocation, gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  // Copied before the reply is sent, since sending it gives up the invocation that the method name
  // comes with.
  const std::string name = method;
  // None of the declared methods returns a value, so an empty reply fits them all, including
  // ContextMenu and Scroll, which do nothing more. Replying first keeps the host from waiting
  // while the callback runs.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // A left click (Activate) and a middle click (SecondaryActivate) both bring the window; the
  // host opens the menu itself on a right click.
  if (name == "Activate" || name == "SecondaryActivate") item->on_activate_();
}

}  // namespace skiff::app
