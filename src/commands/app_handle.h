#pragma once

// What the commands need of the surface they run under (the window program, or the headless
// test peer): the application data folder, launch at login, the tray's language and the
// window's theme.

#include <filesystem>
#include <string>

#include "util/result.h"

namespace skiff {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual Result<std::filesystem::path> app_data_folder() = 0;
  // Blocking: callers run it on the blocking pool.
  virtual Status set_autostart(bool enabled) = 0;
  // Rebuilds the tray menu and tooltip in `language`; a surface without a tray succeeds.
  virtual Status refresh_tray_language(const std::string& language) = 0;
  // The window's own background follows the stored `theme` (what shows before the page draws);
  // a surface without a window has nothing to change.
  virtual void follow_theme(const std::string& /*theme*/) {}
};

}  // namespace skiff
