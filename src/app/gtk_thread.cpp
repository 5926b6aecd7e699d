#include "app/gtk_thread.h"

#include <glib.h>

namespace skiff::app {

namespace {

gboolean run_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void drop(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void post_to_gtk(std::function<void()> work) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(work)), drop);
}

void post_to_gtk_after(std::chrono::milliseconds delay, std::function<void()> work) {
  // Attached to the default context, which the GTK thread runs; any thread may attach it.
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run_once,
                     new std::function<void()>(std::move(work)), drop);
}

}  // namespace skiff::app
