#pragma once

// Whole files as bytes, and test contents that repeat only after a long while, zeros included.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace skiff::test {

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string pattern(std::size_t size, unsigned seed = 1);

}  // namespace skiff::test
