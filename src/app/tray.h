#pragma once

// The tray icon: an Ayatana AppIndicator with the menu "Show window" / "Quit" (or their Chinese
// texts), the tooltip as its title, and "show" as its secondary activation (a middle click on
// most tray hosts). Without a tray host on the desktop it says so once on standard error; the
// program keeps running and the window stays reachable through a second launch.

#include <functional>
#include <memory>
#include <string>

#include <gtk/gtk.h>

#include "util/events.h"
#include "util/result.h"

typedef struct _AppIndicator AppIndicator;

namespace skiff::app {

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

 private:
  static void on_connection(AppIndicator*, gboolean connected, gpointer self);
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkWidget* show_item_ = nullptr;
  GtkWidget* quit_item_ = nullptr;
  std::function<void()> on_show_;
  std::function<void()> on_quit_;
  std::shared_ptr<Console> console_;
  bool told_no_host_ = false;
};

}  // namespace skiff::app
