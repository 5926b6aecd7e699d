#pragma once

// The application icon at the sizes built from icons/, decoded from the embedded PNGs.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <vector>

namespace skiff::app {

// The usual window-icon sizes, smallest first.
inline constexpr int kWindowIconSizes[] = {16, 24, 32, 48, 64, 128, 256};

// The icon at `size` x `size` (a new reference), or null when it is not built in.
GdkPixbuf* load_icon(int size);

// Every size of kWindowIconSizes that decodes; the caller owns the references.
std::vector<GdkPixbuf*> load_window_icons();

}  // namespace skiff::app
