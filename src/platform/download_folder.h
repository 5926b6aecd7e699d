#pragma once

// The folder that receives incoming files: the configured one when it can be created, otherwise
// a private "downloads" folder inside the application data folder. Never fails; what it cannot
// do is reported on standard error and the caller still gets a folder.

#include <filesystem>
#include <string>

#include "util/events.h"

namespace skiff::platform {

inline constexpr const char* kPrivateDownloadsFolder = "downloads";

// Creates the configured folder (or the private one) with its parents. The configured text is
// used as stored: only the emptiness test trims it.
std::filesystem::path resolve_download_dir(const std::filesystem::path& app_data_folder,
                                           const std::string& download_path, Console& console);

}  // namespace skiff::platform
