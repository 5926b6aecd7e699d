#pragma once

// Which folder receives incoming files: the configured one when it can be used, otherwise a
// private "downloads" folder inside the application data folder. Never fails: problems are
// lines on standard error and the private folder is the answer.

#include <filesystem>

#include "models/settings.h"
#include "util/events.h"

namespace skiff::platform {

// Reads only `settings.download_path`. The configured text is used as stored (not trimmed);
// only the test for an empty one ignores white space.
std::filesystem::path resolve_download_dir(const std::filesystem::path& app_data_dir, const Settings& settings,
                                           Console& console);

}  // namespace skiff::platform
