#pragma once

// A start-up failure where the user can see it: the line that goes to standard error, also in
// a dialog, shown until the user closes it. Only called once a display is open.

#include <string>

namespace skiff::app {

// Blocks on the GTK thread until the dialog is closed.
void show_startup_failure(const std::string& line);

}  // namespace skiff::app
