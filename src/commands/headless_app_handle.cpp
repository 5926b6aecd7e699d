/*
 * Supplies a fixed data folder and the login-start switch where there is no desktop surface,
 * handing the autostart work to the platform functions.
 */
#include "commands/headless_app_handle.h"

#include "platform/autostart.h"

namespace skiff {

HeadlessAppHandle::HeadlessAppHandle(std::filesystem::path data_folder,
                                     std::optional<std::filesystem::path> autostart_folder)
    : data_folder_(std::move(data_folder)), autostart_folder_(std::move(autostart_folder)) {}

Result<std::filesystem::path> HeadlessAppHandle::app_data_folder() { return data_folder_; }

Status HeadlessAppHandle::set_autostart(bool enabled) {
  // A folder given at construction wins; the platform's own lookup runs only without one, and only
  // that lookup can come back empty.
  auto folder = autostart_folder_ ? autostart_folder_ : platform::autostart_folder();
  if (!folder) return fail("Failed to locate the autostart folder: neither XDG_CONFIG_HOME nor HOME is set");
  return platform::set_autostart(enabled, *folder);
}

Status HeadlessAppHandle::refresh_tray_language(const std::string&) { return {}; }

}  // namespace skiff
