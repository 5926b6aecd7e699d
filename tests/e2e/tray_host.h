#pragma once

// A stand-in for a desktop's tray on a private session bus of the test: a dbus-daemon of its
// own, and on it a StatusNotifierWatcher that records the items registered with it and says
// that a host draws them. As the host it reads an item's tooltip and its menu
// (com.canonical.dbusmenu), activates the item and clicks its menu entries.

#include <gio/gio.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/session_bus.h"

namespace skiff::e2e {

class TrayHost {
 public:
  // Starts a private session bus under `folder`; `ok` tells whether the bus and the watcher
  // are up.
  explicit TrayHost(const std::filesystem::path& folder);
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  bool ok() const { return watcher_owned_; }
  const std::string& address() const { return address_; }

  // The bus names of the items registered so far.
  std::vector<std::string> items() const;

  // The item's ToolTip: its title and its text.
  std::optional<std::string> tooltip(const std::string& item);
  // The menu's entries in order, by label ("-" for a separator), with their ids.
  struct Entry {
    int id = 0;
    std::string label;
  };
  std::vector<Entry> menu(const std::string& item);
  bool activate(const std::string& item);
  bool click(const std::string& item, int id);

 private:
  GVariant* call(const std::string& item, const char* path, const char* interface, const char* method,
                 GVariant* arguments, const char* reply_type);
  static void serve(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                            gpointer self);

  test::SessionBus session_;
  std::string address_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  GDBusConnection* bus_ = nullptr;
  bool watcher_owned_ = false;
  mutable GMutex mutex_;
  std::vector<std::string> items_;
};

}  // namespace skiff::e2e
