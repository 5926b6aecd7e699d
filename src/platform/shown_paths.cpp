/*
 * Turns a path as shown to the user back into the path on disk. The path is walked from its root,
 * and `resolved` holds the real spelling of the components done so far, so a damaged folder name
 * is settled before its contents are searched.
 */
#include "platform/shown_paths.h"

#include <sys/stat.h>

#include <filesystem>
#include <iterator>
#include <optional>
#include <string_view>

#include "util/text.h"

namespace skiff::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// lstat makes a dangling symbolic link count as existing.
bool exists_unfollowed(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// The one entry of `folder` whose shown form is `shown`; none for no match or several.
std::optional<fs::path> only_match(const fs::path& folder, const std::string& shown) {
  std::error_code ec;
  std::optional<fs::path> found;
  for (auto it = fs::directory_iterator(folder.empty() ? fs::path(".") : folder, ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // An entry literally spelled like `shown` is passed over; the caller has already tried that
    // spelling.
    if (name == shown || utf8_lossy(name) != shown) continue;
    if (found) return std::nullopt;
    // Joined to `folder` and not taken from the iterator, so a relative path gains no "./" in
    // front.
    found = folder / it->path().filename();
  }
  return found;
}

}  // namespace

std::string path_from_shown_text(const std::string& text, bool last_may_be_new) {
  if (text.find(kReplacement) == std::string::npos || exists_unfollowed(text)) return text;
  const fs::path written(text);
  fs::path resolved;
  for (auto part = written.begin(); part != written.end(); ++part) {
    const fs::path next = resolved / *part;
    if (part->string().find(kReplacement) == std::string::npos || exists_unfollowed(next)) {
      resolved = next;
      continue;
    }
    auto match = only_match(resolved, part->string());
    if (!match) {
      // Several matches end up here too, so an ambiguous last component is kept as written.
      if (last_may_be_new && std::next(part) == written.end()) return next.string();
      return text;
    }
    resolved = std::move(*match);
  }
  return resolved.string();
}

}  // namespace skiff::platform
