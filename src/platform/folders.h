#pragma once

// Where the user's folders are, the Linux way (XDG user directories).

#include <filesystem>
#include <optional>
#include <string>

namespace skiff::platform {

// XDG_DOWNLOAD_DIR from user-dirs.dirs, else $HOME/Downloads; none when neither is known.
std::optional<std::filesystem::path> downloads_folder();
// XDG_PICTURES_DIR from user-dirs.dirs, else $HOME/Pictures.
std::optional<std::filesystem::path> pictures_folder();
// $XDG_DATA_HOME/com.skiffdrop.harbor, else $HOME/.local/share/com.skiffdrop.harbor.
std::optional<std::filesystem::path> app_data_folder();
// $XDG_CACHE_HOME/com.skiffdrop.harbor, else $HOME/.cache/com.skiffdrop.harbor.
std::optional<std::filesystem::path> app_cache_folder();
// app_cache_folder()/picked-files: where the window's file picker leaves its copies of picked
// files, which a finished send job deletes.
std::optional<std::filesystem::path> picked_files_folder();

// The host name from gethostname; none when the system cannot report one.
std::optional<std::string> host_name();

}  // namespace skiff::platform
