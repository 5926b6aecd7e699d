#pragma once

// Whole small files read and written through descriptors that are close-on-exec, so that no
// child process started meanwhile (the web engine's) inherits them. std::fstream cannot ask
// for that.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace skiff {

// The file's bytes; none when it cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// Creates or truncates the file (mode 0644 before the umask, its folders made when missing)
// and writes `bytes`; 0 or the errno of the first failure.
int write_whole_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace skiff
