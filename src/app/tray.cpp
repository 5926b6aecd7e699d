#include "app/tray.h"

#include <string>

#include "app/icons.h"
#include "app/status_notifier_item.h"
#include "shell/tray_texts.h"

// Xlib names a macro Status; the code below means ours.
#include <gdk/gdkx.h>
#undef Status

namespace skiff::app {

namespace {

TrayTextsOwned owned_texts(const std::string& language) {
  const auto texts = shell::tray_texts(language);
  return {std::string(texts.show), std::string(texts.quit), std::string(texts.tooltip)};
}

// True when an XEmbed tray manager owns the system tray selection of the default screen.
bool xembed_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  return XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) != None;
}

}  // namespace

Tray::Tray(std::string language, std::string icon_theme_dir, std::function<void()> on_show,
           std::function<void()> on_quit, std::shared_ptr<Console> console)
    : language_(std::move(language)),
      on_show_(std::move(on_show)),
      on_quit_(std::move(on_quit)),
      console_(std::move(console)) {
  build_menu();
  const TrayTextsOwned texts = owned_texts(language_);

  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GdkPixbuf* icon = load_icon(64);
  status_icon_ = icon != nullptr ? gtk_status_icon_new_from_pixbuf(icon) : gtk_status_icon_new();
  if (icon != nullptr) g_object_unref(icon);
  gtk_status_icon_set_name(status_icon_, "com.skiffdrop.harbor");
  gtk_status_icon_set_title(status_icon_, "Skiffdrop");
  gtk_status_icon_set_tooltip_text(status_icon_, texts.tooltip.c_str());
  // The left button shows the window when it is released (and on a double click); pressing it
  // alone does nothing yet. The right button opens the menu.
  g_signal_connect(status_icon_, "button-press-event",
                   G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* event, gpointer self) -> gboolean {
                     if (event->button != 1) return FALSE;
                     if (event->type == GDK_2BUTTON_PRESS) static_cast<Tray*>(self)->on_show_();
                     return TRUE;
                   }),
                   this);
  g_signal_connect(status_icon_, "button-release-event",
                   G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* event, gpointer self) -> gboolean {
                     if (event->button != 1) return FALSE;
                     static_cast<Tray*>(self)->on_show_();
                     return TRUE;
                   }),
                   this);
  g_signal_connect(status_icon_, "popup-menu", G_CALLBACK(&Tray::on_popup), this);
  G_GNUC_END_IGNORE_DEPRECATIONS

  GDBusConnection* bus = StatusNotifierItem::session_bus();
  const bool watcher = StatusNotifierItem::watcher_present(bus);
  // With a watcher the item is expected to be shown; the XEmbed icon comes back if it is not.
  use_status_notifier(watcher);
  if (bus != nullptr) {
    item_ = std::make_unique<StatusNotifierItem>(
        bus, std::move(icon_theme_dir), texts, [this] { on_show_(); }, [this] { on_quit_(); },
        [this](bool hosted) { use_status_notifier(hosted); });
    g_object_unref(bus);
  }
  if (!watcher && !xembed_tray_present()) {
    console_->err("No tray host on this desktop: the tray icon is not shown");
  }
}

Tray::~Tray() {
  item_.reset();
  g_signal_handlers_disconnect_by_data(status_icon_, this);
  g_object_unref(status_icon_);
  gtk_widget_destroy(menu_);
  g_object_unref(menu_);
}

void Tray::build_menu() {
  const auto texts = shell::tray_texts(language_);
  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  show_item_ = gtk_menu_item_new_with_label(std::string(texts.show).c_str());
  quit_item_ = gtk_menu_item_new_with_label(std::string(texts.quit).c_str());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), show_item_);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), quit_item_);
  g_signal_connect(show_item_, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                     static_cast<Tray*>(self)->on_show_();
                   }),
                   this);
  g_signal_connect(quit_item_, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                     static_cast<Tray*>(self)->on_quit_();
                   }),
                   this);
  gtk_widget_show_all(menu_);
}

void Tray::on_popup(GtkStatusIcon* icon, guint button, guint time, gpointer self) {
  auto* tray = static_cast<Tray*>(self);
  // Placed beside the icon and moved inside the monitor's work area.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_menu_popup(GTK_MENU(tray->menu_), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void Tray::use_status_notifier(bool hosted) {
  // One icon at a time: the XEmbed icon steps back while a host shows the item.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_status_icon_set_visible(status_icon_, !hosted);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

Status Tray::set_language(const std::string& language) {
  language_ = language;
  const TrayTextsOwned texts = owned_texts(language);
  // A new menu, not new labels on the old one: a menu that was shown keeps the size it had
  // then for placing its next opening, which ran off the screen's edge when the texts grew.
  gtk_widget_destroy(menu_);
  g_object_unref(menu_);
  build_menu();
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_status_icon_set_tooltip_text(status_icon_, texts.tooltip.c_str());
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (item_) item_->set_texts(texts);
  return {};
}

bool Tray::shown() const {
  if (item_ && item_->hosted()) return true;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  return gtk_status_icon_get_visible(status_icon_) && gtk_status_icon_is_embedded(status_icon_);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

}  // namespace skiff::app
