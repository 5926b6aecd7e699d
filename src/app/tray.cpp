#include "app/tray.h"

#include <libayatana-appindicator/app-indicator.h>

#include "shell/tray_texts.h"

namespace skiff::app {

namespace {

constexpr const char* kIconName = "com.skiffdrop.harbor";

std::string text(std::string_view view) {
  return std::string(view);
}

}  // namespace

Tray::Tray(std::string language, std::string icon_theme_dir, std::function<void()> on_show,
           std::function<void()> on_quit, std::shared_ptr<Console> console)
    : on_show_(std::move(on_show)), on_quit_(std::move(on_quit)), console_(std::move(console)) {
  const auto texts = shell::tray_texts(language);
  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  show_item_ = gtk_menu_item_new_with_label(text(texts.show).c_str());
  quit_item_ = gtk_menu_item_new_with_label(text(texts.quit).c_str());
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

  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  indicator_ = app_indicator_new_with_path("main", kIconName, APP_INDICATOR_CATEGORY_COMMUNICATIONS,
                                           icon_theme_dir.empty() ? nullptr : icon_theme_dir.c_str());
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_signal_connect(indicator_, "connection-changed", G_CALLBACK(&Tray::on_connection), this);
  app_indicator_set_title(indicator_, text(texts.tooltip).c_str());
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  app_indicator_set_secondary_activate_target(indicator_, show_item_);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

Tray::~Tray() {
  g_signal_handlers_disconnect_by_data(indicator_, this);
  g_object_unref(indicator_);
  gtk_widget_destroy(menu_);
  g_object_unref(menu_);
}

Status Tray::set_language(const std::string& language) {
  const auto texts = shell::tray_texts(language);
  gtk_menu_item_set_label(GTK_MENU_ITEM(show_item_), text(texts.show).c_str());
  gtk_menu_item_set_label(GTK_MENU_ITEM(quit_item_), text(texts.quit).c_str());
  app_indicator_set_title(indicator_, text(texts.tooltip).c_str());
  return {};
}

void Tray::on_connection(AppIndicator*, gboolean connected, gpointer self) {
  auto* tray = static_cast<Tray*>(self);
  if (connected || tray->told_no_host_) return;
  tray->told_no_host_ = true;
  tray->console_->err("No tray host on this desktop: the tray icon is not shown");
}

}  // namespace skiff::app
