// The download folder's fallbacks.

#include <gtest/gtest.h>

#include <fstream>

#include "platform/download_folder.h"
#include "support/temp_dir.h"
#include "support/transfer_fixture.h"

namespace skiff::platform {
namespace {

class DownloadFolderTest : public test::TempDirTest {
 protected:
  std::filesystem::path resolve(const std::string& configured) {
    return resolve_download_dir(temp_ / "app", configured, console_);
  }
  test::RecordingConsole console_;
};

TEST_F(DownloadFolderTest, ConfiguredFolderOrThePrivateOne) {
  const std::filesystem::path private_folder = temp_ / "app" / "downloads";
  for (const std::string blank : {"", "   ", "\u3000\t"}) {
    EXPECT_EQ(resolve(blank), private_folder);
  }
  EXPECT_TRUE(std::filesystem::is_directory(private_folder));
  EXPECT_TRUE(console_.err_lines().empty());

  const std::filesystem::path nested = temp_ / "x" / "y";
  EXPECT_EQ(resolve(nested.string()), nested);
  EXPECT_TRUE(std::filesystem::is_directory(nested));
  // Kept with its blanks: only the emptiness test trims.
  const std::string spaced = (temp_ / " spaced ").string();
  EXPECT_EQ(resolve(spaced).string(), spaced);

  for (const std::string bad : {"/", "//", "/proc/none/here"}) {
    EXPECT_EQ(resolve(bad), private_folder) << bad;
    EXPECT_EQ(console_.count_err("Configured download path is not writable, falling back to app data dir: " + bad), 1u);
  }
  // A file where the folder should be.
  std::ofstream(temp_ / "file") << "x";
  EXPECT_EQ(resolve((temp_ / "file").string()), private_folder);

  // The private folder itself cannot be made: a line, and the folder all the same.
  std::ofstream(temp_ / "blocked") << "x";
  EXPECT_EQ(resolve_download_dir(temp_ / "blocked", "", console_), temp_ / "blocked" / "downloads");
  EXPECT_EQ(console_.count_err("Failed to create app private downloads dir " + (temp_ / "blocked" / "downloads").string() + ": "), 1u);
}

}  // namespace
}  // namespace skiff::platform
