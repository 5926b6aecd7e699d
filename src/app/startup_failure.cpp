/*
 * Shows one start-up error line in a modal GTK message dialog and returns once the user closes it.
 */
#include "app/startup_failure.h"

#include <gtk/gtk.h>

#include "app/icons.h"

namespace skiff::app {

void show_startup_failure(const std::string& line) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                             "Skiffdrop could not start");
  // The line is passed as an argument, because a percent sign in a format string would be read as
  // a conversion.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", line.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Skiffdrop");
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  if (GdkPixbuf* icon = load_icon(48)) {
    gtk_window_set_icon(GTK_WINDOW(dialog), icon);
    g_object_unref(icon);
  }
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace skiff::app
