#pragma once

// The tray icon, on both kinds of Linux tray:
// - a StatusNotifierItem of our own on the session bus, when a StatusNotifierWatcher is there:
//   `Activate` (a left click in the host) shows the window, the menu is served through
//   com.canonical.dbusmenu, and the tooltip is the item's ToolTip;
// - an XEmbed icon otherwise (a left click shows the window, a right click opens the menu at
//   the icon, kept inside the screen; a tooltip on hover).
// The menu is "Show window" / "Quit" (or their Chinese texts). When neither kind of tray is on
// the desktop it says so once on standard error, and `shown` stays false: closing the window
// then minimises it rather than hiding it out of reach. A tray that comes later is used.

#include <functional>
#include <memory>
#include <string>

#include <gtk/gtk.h>

#include "util/events.h"
#include "util/result.h"

namespace skiff::app {

class StatusNotifierItem;

class Tray {
 public:
  // `icon_theme_dir` holds hicolor/<size>/apps/com.skiffdrop.harbor.png; empty uses the
  // installed icon theme.
  Tray(std::string language, std::string icon_theme_dir, std::function<void()> on_show, std::function<void()> on_quit,
       std::shared_ptr<Console> console);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // New texts for the menu, then the tooltip.
  Status set_language(const std::string& language);

  // True while an icon stands in a tray, so the window can be brought back from there.
  bool shown() const;

 private:
  void build_menu();
  void use_status_notifier(bool hosted);
  static void on_popup(GtkStatusIcon* icon, guint button, guint time, gpointer self);

  std::string language_;
  std::function<void()> on_show_;
  std::function<void()> on_quit_;
  std::shared_ptr<Console> console_;
  GtkStatusIcon* status_icon_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkWidget* show_item_ = nullptr;
  GtkWidget* quit_item_ = nullptr;
  std::unique_ptr<StatusNotifierItem> item_;
};

}  // namespace skiff::app
