/*
 * Checks how the download folder is chosen from the settings and what is written to standard error
 * on the way. A table runs configured paths against one shared temporary tree, with a new console
 * for each row so that its lines can be counted exactly. A second test puts a file where the data
 * folder belongs, which leaves even the fallback impossible to create.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/download_dir.h"
#include "support/recording_console.h"
#include "support/temp_dir.h"

namespace skiff::platform {
namespace {

constexpr const char* kFallback = "Configured download path is not writable, falling back to app data dir: ";

TEST(DownloadDir, ConfiguredFolderOrThePrivateOne) {
  test::TempDir temp("skiff-downloads");
  std::ofstream(temp / "a-file") << "x";
  const auto data = temp / "data";
  const auto priv = data / "downloads";
  struct Case {
    std::string configured;
    std::filesystem::path expected;
    std::string line;  // empty: nothing on standard error
  };
  const std::string nested = (temp / "new" / "deep" / "in").string();
  // Blanks inside the path and at its very end both have to survive, so trimming the configured
  // value before use would fail this row.
  const std::string spaced = (temp / " spaced ").string() + " ";
  const std::string under_file = (temp / "a-file" / "in").string();
  const std::vector<Case> cases{
      {"", priv, ""},
      {"   ", priv, ""},
      {"\t\u3000\u00a0", priv, ""},
      {nested, nested, ""},
      {spaced, spaced, ""},
      {"/", priv, std::string(kFallback) + "/"},
      {"//", priv, std::string(kFallback) + "//"},
      // Not writable: a folder below a file (ENOTDIR), which even root cannot make.
      {under_file, priv, std::string(kFallback) + under_file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("configured \"" + c.configured + "\"");
    Settings settings;
    settings.download_path = c.configured;
    test::RecordingConsole console;
    EXPECT_EQ(resolve_download_dir(data, settings, console), c.expected);
    EXPECT_TRUE(std::filesystem::is_directory(c.expected));
    auto lines = console.err_lines();
    if (c.line.empty()) {
      // The message is streamed only when the check fails, and then there is a front line to read.
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      // The count must stop the test on a mismatch, since the next line indexes the vector.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], c.line);
    }
  }
}

TEST(DownloadDir, PrivateFolderThatCannotBeMadeIsStillTheAnswer) {
  test::TempDir temp("skiff-downloads");
  std::ofstream(temp / "data") << "not a folder";
  Settings settings;
  test::RecordingConsole console;
  EXPECT_EQ(resolve_download_dir(temp / "data", settings, console), temp / "data" / "downloads");
  auto lines = console.err_lines();
  // One line and no more: with default settings no complaint about a configured path comes first.
  ASSERT_EQ(lines.size(), 1u);
  // rfind from position 0 tests for a prefix, which leaves the reason after the colon open.
  EXPECT_EQ(lines[0].rfind("Failed to create app private downloads dir " + (temp / "data" / "downloads").string() + ": ", 0),
            0u)
      << lines[0];
}

}  // namespace
}  // namespace skiff::platform
