#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "util/result.h"

namespace skiff {

inline constexpr std::uint16_t kDefaultTransferPort = 7891;

// The sixteen user settings, in declaration order (the JSON key order and the array-form order).
// Every field always holds a value; the record validates nothing.
struct Settings {
  std::string device_id;
  std::string device_name;
  std::string download_path;
  std::uint64_t speed_limit = 0;  // MiB/s, 0 = unlimited
  std::uint16_t transfer_port = kDefaultTransferPort;
  bool auto_start = false;
  bool notification = true;
  std::string theme = "light";
  std::string language = "en";
  std::string android_storage_mode = "public_downloads";
  bool auto_save_images_to_gallery = false;
  std::string android_custom_directory_uri;
  std::string android_custom_directory_name;
  bool android_keep_screen_awake = true;
  bool android_haptics = true;
  bool android_wifi_only = true;

  bool operator==(const Settings&) const = default;
};

// A fresh record of defaults: a new random device id, the default device name and the
// Downloads folder (else the current directory).
Settings default_settings();

std::string settings_to_json(const Settings& settings);

// Reads an already parsed value: the object form or the sixteen-value array form.
Result<Settings> settings_from_json(const nlohmann::json& value);

}  // namespace skiff
