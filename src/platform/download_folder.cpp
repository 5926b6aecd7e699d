/*
 * Chooses and creates the folder for incoming files from a plain path string. A usable configured
 * folder is returned at once; otherwise the private folder is created and returned, with a console
 * line first unless the configured text was blank.
 */
#include "platform/download_folder.h"

#include <system_error>

#include "platform/system_error.h"
#include "util/text.h"

namespace skiff::platform {

namespace {

// "/", "//" and the like: nothing but root separators.
bool is_bare_root(const std::filesystem::path& path) {
  return path.has_root_directory() && path.relative_path().empty();
}

}  // namespace

std::filesystem::path resolve_download_dir(const std::filesystem::path& app_data_folder,
                                           const std::string& download_path, Console& console) {
  const std::filesystem::path private_folder = app_data_folder / kPrivateDownloadsFolder;
  if (!trim_unicode_whitespace(download_path).empty()) {
    const std::filesystem::path configured = download_path;
    std::error_code ec;
    if (!is_bare_root(configured)) {
      std::filesystem::create_directories(configured, ec);
      // The second test runs only if creation reported no error, and reuses the same error object.
      if (!ec && std::filesystem::is_directory(configured, ec)) return configured;
    }
    console.err("Configured download path is not writable, falling back to app data dir: " + download_path);
  }
  std::error_code ec;
  std::filesystem::create_directories(private_folder, ec);
  if (ec) {
    console.err("Failed to create app private downloads dir " + private_folder.string() + ": " +
                system_error_text(ec));
  }
  // The caller gets this path even after a failed creation, so having it does not prove that the
  // folder exists.
  return private_folder;
}

}  // namespace skiff::platform
