/*
 * Finds the user's and the application's folders, and the host's name, from the environment and
 * the desktop's user-dirs.dirs file. Folder lookups go from the most specific source to a default
 * below HOME and give nothing when HOME is needed but missing. They only compute paths: no folder
 * is created or checked for existence, and nothing is cached, so a changed environment shows on
 * the next call.
 */
#include "platform/folders.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include "util/write_file.h"

namespace skiff::platform {

namespace {

// A variable set to an empty text counts as unset.
std::optional<std::filesystem::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> home() {
  return env_path("HOME");
}

// Reads one XDG_*_DIR entry of user-dirs.dirs: a line `KEY="$HOME/..."` or `KEY="/abs"`.
std::optional<std::filesystem::path> user_dir(std::string_view key) {
  auto config = env_path("XDG_CONFIG_HOME");
  if (!config) {
    auto h = home();
    if (!h) return std::nullopt;
    config = *h / ".config";
  }
  // A file that cannot be read is treated as an empty one, so the search finds nothing and the
  // callers use their defaults.
  std::istringstream in(read_whole_file(*config / "user-dirs.dirs").value_or(""));
  std::string line;
  while (std::getline(in, line)) {
    std::string_view view(line);
    while (!view.empty() && (view.front() == ' ' || view.front() == '\t')) view.remove_prefix(1);
    if (view.empty() || view.front() == '#') continue;
    // The "=" must follow the key directly, so a longer key that begins with this one does not
    // match.
    if (view.substr(0, key.size()) != key || view.substr(key.size(), 1) != "=") continue;
    view.remove_prefix(key.size() + 1);
    if (view.size() < 2 || view.front() != '"') continue;
    const auto close = view.find('"', 1);
    if (close == std::string_view::npos) continue;
    std::string_view value = view.substr(1, close - 1);
    if (value.substr(0, 5) == "$HOME") {
      auto h = home();
      if (!h) return std::nullopt;
      // The leading slashes have to go as well: joining a path with an absolute one would discard
      // the home folder. "$HOME/Downloads" leaves "Downloads", and "$HOME/" gives the home folder
      // itself.
      value.remove_prefix(5);
      while (!value.empty() && value.front() == '/') value.remove_prefix(1);
      return value.empty() ? *h : *h / std::string(value);
    }
    // A relative value is skipped and the search goes on, so a later line for the same key can
    // still answer.
    if (!value.empty() && value.front() == '/') return std::filesystem::path(std::string(value));
  }
  return std::nullopt;
}

// A relative path in the variable is ignored in favour of the fallback below HOME. Either way the
// application's own subfolder is appended.
std::optional<std::filesystem::path> xdg_base(const char* variable, const char* fallback) {
  if (auto base = env_path(variable); base && base->is_absolute()) return *base / "com.skiffdrop.harbor";
  auto h = home();
  if (!h) return std::nullopt;
  return *h / fallback / "com.skiffdrop.harbor";
}

}  // namespace

std::optional<std::filesystem::path> downloads_folder() {
  if (auto dir = user_dir("XDG_DOWNLOAD_DIR")) return dir;
  if (auto h = home()) return *h / "Downloads";
  return std::nullopt;
}

std::optional<std::filesystem::path> pictures_folder() {
  if (auto dir = user_dir("XDG_PICTURES_DIR")) return dir;
  if (auto h = home()) return *h / "Pictures";
  return std::nullopt;
}

std::optional<std::filesystem::path> app_data_folder() {
  return xdg_base("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> app_cache_folder() {
  return xdg_base("XDG_CACHE_HOME", ".cache");
}

std::optional<std::filesystem::path> picked_files_folder() {
  auto cache = app_cache_folder();
  if (!cache) return std::nullopt;
  return *cache / "picked-files";
}

std::optional<std::string> host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte is kept out of the call and stays zero, so the name is terminated even if it
  // fills the buffer.
  if (gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  std::string name(buf);
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace skiff::platform
