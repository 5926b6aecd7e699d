/*
 * Builds, writes and reads the settings record. A new record starts from the constants in the
 * struct and gets an id, a name and a download path computed at run time. Writing lists the keys
 * by hand, while reading goes through one shared field table, so a new setting has to be added to
 * the struct, the table and the writer together.
 */
#include "models/settings.h"

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "models/device_rules.h"
#include "platform/folders.h"
#include "util/json.h"
#include "util/json_record.h"
#include "util/text.h"

namespace skiff {

namespace {

// Tries the user's downloads folder, then the current directory, then ".". The error_code form of
// current_path keeps a deleted working directory from throwing here.
std::string default_download_path() {
  if (auto downloads = platform::downloads_folder()) return utf8_lossy(downloads->string());
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string(".") : utf8_lossy(cwd.string());
}

const json::Record<Settings>& settings_record() {
  using json::field;
  // Built on the first call and shared by later ones; the language makes that initialisation safe
  // between threads. The entries must stay in the struct's declaration order, because the array
  // form has no keys and is matched by position.
  static const json::Record<Settings> record{
      "struct Settings",
      {
          field("device_id", &Settings::device_id),
          field("device_name", &Settings::device_name),
          field("download_path", &Settings::download_path),
          field("speed_limit", &Settings::speed_limit),
          field("transfer_port", &Settings::transfer_port, json::Absent::kDefault),
          field("auto_start", &Settings::auto_start),
          field("notification", &Settings::notification),
          field("theme", &Settings::theme),
          field("language", &Settings::language),
          field("android_storage_mode", &Settings::android_storage_mode),
          field("auto_save_images_to_gallery", &Settings::auto_save_images_to_gallery),
          field("android_custom_directory_uri", &Settings::android_custom_directory_uri),
          field("android_custom_directory_name", &Settings::android_custom_directory_name),
          field("android_keep_screen_awake", &Settings::android_keep_screen_awake),
          field("android_haptics", &Settings::android_haptics),
          field("android_wifi_only", &Settings::android_wifi_only),
      }};
  return record;
}

}  // namespace

// Two calls give two different device ids, so a caller that needs a lasting identity has to store
// the result.
Settings default_settings() {
  Settings settings;
  settings.device_id = new_uuid_v4();
  settings.device_name = default_device_name();
  settings.download_path = default_download_path();
  return settings;
}

// The keys must be spelled as in settings_record(). A misspelled one would make the written text
// unreadable for settings_from_json, which lets only transfer_port be missing.
std::string settings_to_json(const Settings& s) {
  json::Writer w;
  w.begin_object();
  w.field("device_id", s.device_id);
  w.field("device_name", s.device_name);
  w.field("download_path", s.download_path);
  w.key("speed_limit").u64(s.speed_limit);
  w.key("transfer_port").u64(s.transfer_port);
  w.key("auto_start").boolean(s.auto_start);
  w.key("notification").boolean(s.notification);
  w.field("theme", s.theme);
  w.field("language", s.language);
  w.field("android_storage_mode", s.android_storage_mode);
  w.key("auto_save_images_to_gallery").boolean(s.auto_save_images_to_gallery);
  w.field("android_custom_directory_uri", s.android_custom_directory_uri);
  w.field("android_custom_directory_name", s.android_custom_directory_name);
  w.key("android_keep_screen_awake").boolean(s.android_keep_screen_awake);
  w.key("android_haptics").boolean(s.android_haptics);
  w.key("android_wifi_only").boolean(s.android_wifi_only);
  w.end_object();
  return w.take();
}

Result<Settings> settings_from_json(const nlohmann::json& value) {
  // Fields that the reading does not set keep the record's own constants; only transfer_port
  // may be absent.
  return json::read_parsed(value, settings_record());
}

}  // namespace skiff
