/*
 * Checks where the user's download, picture and application data folders are found. The lookups
 * read the process environment, so the fixture saves three variables, points them into a temporary
 * tree and puts them back afterwards. The test then adds a user-dirs.dirs file and a data variable
 * step by step, and each lookup has to see the change at once.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/folders.h"

namespace skiff::platform {
namespace {

class FoldersTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's tree.
    root_ = std::filesystem::temp_directory_path() / ("skiff-folders-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_ / "config");
    save("HOME");
    save("XDG_CONFIG_HOME");
    save("XDG_DATA_HOME");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      // A variable that was unset before is unset again, not left as an empty string.
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    std::filesystem::remove_all(root_);
  }
  void save(const std::string& name) {
    // The value is copied, because a later setenv may invalidate the pointer that getenv returned.
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  void write_user_dirs(const std::string& text) { std::ofstream(root_ / "config" / "user-dirs.dirs") << text; }

  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(FoldersTest, UserDirsFileThenHomeFallback) {
  EXPECT_EQ(downloads_folder(), root_ / "home" / "Downloads");
  EXPECT_EQ(pictures_folder(), root_ / "home" / "Pictures");
  // $HOME is expanded inside the quotes. The DIRX line comes last, so a parser that matched only
  // the start of a key would end up with /wrong.
  write_user_dirs(
      "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Incoming files\"\nXDG_PICTURES_DIR=\"/srv/pics\"\n"
      "XDG_DOWNLOAD_DIRX=\"/wrong\"\n");
  EXPECT_EQ(downloads_folder(), root_ / "home" / "Incoming files");
  EXPECT_EQ(pictures_folder(), std::filesystem::path("/srv/pics"));
  EXPECT_EQ(app_data_folder(), root_ / "home" / ".local/share/com.skiffdrop.harbor");
  ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  EXPECT_EQ(app_data_folder(), root_ / "data" / "com.skiffdrop.harbor");
}

}  // namespace
}  // namespace skiff::platform
