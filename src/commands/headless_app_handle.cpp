#include "commands/headless_app_handle.h"

#include "platform/autostart.h"

namespace skiff {

HeadlessAppHandle::HeadlessAppHandle(std::filesystem::path data_folder,
                                     std::optional<std::filesystem::path> autostart_folder)
    : data_folder_(std::move(data_folder)), autostart_folder_(std::move(autostart_folder)) {}

Result<std::filesystem::path> HeadlessAppHandle::app_data_folder() { return data_folder_; }

Status HeadlessAppHandle::set_autostart(bool enabled) {
  if (!autostart_folder_) return platform::set_autostart(enabled);
  return platform::set_autostart_entry(enabled, *autostart_folder_ / platform::kAutostartEntryName,
                                       platform::running_executable);
}

Status HeadlessAppHandle::refresh_tray_language(const std::string&) { return {}; }

}  // namespace skiff
