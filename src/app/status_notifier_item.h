#pragma once

// Our own StatusNotifierItem ("org.kde.StatusNotifierItem-<pid>-1" at /StatusNotifierItem),
// its menu served by libdbusmenu-glib at /MenuBar, registered with the session's
// StatusNotifierWatcher whenever one is there (also one that starts later).

#include <functional>
#include <string>

#include <gio/gio.h>

typedef struct _DbusmenuServer DbusmenuServer;
typedef struct _DbusmenuMenuitem DbusmenuMenuitem;

namespace skiff::app {

struct TrayTextsOwned {
  std::string show;
  std::string quit;
  std::string tooltip;
};

class StatusNotifierItem {
 public:
  // `hosted` is told each time it is learnt whether a tray host shows the item.
  StatusNotifierItem(GDBusConnection* bus, std::string icon_theme_dir, TrayTextsOwned texts,
                     std::function<void()> on_activate, std::function<void()> on_quit,
                     std::function<void(bool hosted)> hosted);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  void set_texts(TrayTextsOwned texts);
  bool hosted() const { return hosted_; }

  // The session bus when there is one; null without (no bus is ever launched). A new reference.
  static GDBusConnection* session_bus();
  // True when a StatusNotifierWatcher owns its name on `bus` right now.
  static bool watcher_present(GDBusConnection* bus);

 private:
  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                GError**, gpointer self);
  static void call_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant*, GDBusMethodInvocation* invocation, gpointer self);
  void register_with_watcher();
  void set_hosted(bool hosted);
  void emit_signal(const char* name, GVariant* parameters = nullptr);

  GDBusConnection* bus_;
  std::string icon_theme_dir_;
  TrayTextsOwned texts_;
  std::function<void()> on_activate_;
  std::function<void()> on_quit_;
  std::function<void(bool)> on_hosted_;
  std::string bus_name_;
  guint object_id_ = 0;
  guint own_id_ = 0;
  guint watch_id_ = 0;
  guint host_signal_id_ = 0;
  bool name_owned_ = false;
  bool watcher_ = false;
  bool hosted_ = false;
  GCancellable* cancellable_ = nullptr;
  GVariant* pixmaps_ = nullptr;
  DbusmenuServer* menu_server_ = nullptr;
  DbusmenuMenuitem* menu_root_ = nullptr;
  DbusmenuMenuitem* show_item_ = nullptr;
  DbusmenuMenuitem* quit_item_ = nullptr;
};

}  // namespace skiff::app
