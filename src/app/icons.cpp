/*
 * Decodes PNG files embedded in the program into pixbufs: load_icon finds a file by its size
 * folder and gets the bytes from the function that serves page requests, and load_window_icons
 * keeps the sizes that succeed.
 */
#include "app/icons.h"

#include <span>
#include <string>

#include "shell/page_assets.h"

namespace skiff::app {

GdkPixbuf* load_icon(int size) {
  const std::string prefix = std::to_string(size) + "x" + std::to_string(size) + "/";
  for (const auto& file : shell::embedded_icon_files()) {
    // For size 16 the path must start with "16x16/"; the first match settles the result, even if
    // it fails to decode.
    if (file.path.rfind(prefix, 0) != 0) continue;
    auto served = shell::serve_page_uri(std::span(&file, 1), std::string(shell::kPageStartUri) + std::string(file.path));
    if (!served) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GdkPixbuf* icon = nullptr;
    const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(served->body.data()),
                                                 served->body.size(), nullptr);
    // Closing comes first in the condition, because a loader must be closed before its last unref
    // even after a failed write.
    if (gdk_pixbuf_loader_close(loader, nullptr) && written) {
      icon = gdk_pixbuf_loader_get_pixbuf(loader);
      // The loader owns its pixbuf, so the icon needs this reference to outlive it.
      if (icon != nullptr) g_object_ref(icon);
    }
    g_object_unref(loader);
    return icon;
  }
  return nullptr;
}

std::vector<GdkPixbuf*> load_window_icons() {
  std::vector<GdkPixbuf*> icons;
  for (int size : kWindowIconSizes) {
    if (GdkPixbuf* icon = load_icon(size)) icons.push_back(icon);
  }
  return icons;
}

}  // namespace skiff::app
