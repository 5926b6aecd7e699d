#pragma once

// The surface handle of a program without a window (the test peer): a given data folder, launch
// at login through the user's autostart folder, and no tray to translate.

#include <filesystem>
#include <optional>

#include "commands/app_handle.h"

namespace skiff {

class HeadlessAppHandle final : public AppHandle {
 public:
  // `autostart_folder` none: the user's own autostart folder.
  explicit HeadlessAppHandle(std::filesystem::path data_folder,
                             std::optional<std::filesystem::path> autostart_folder = std::nullopt);

  Result<std::filesystem::path> app_data_folder() override;
  Status set_autostart(bool enabled) override;
  Status refresh_tray_language(const std::string& language) override;

 private:
  std::filesystem::path data_folder_;
  std::optional<std::filesystem::path> autostart_folder_;
};

}  // namespace skiff
