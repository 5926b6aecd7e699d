// The download folder's fallbacks and the autostart entry: its Exec quoting, whole-file writes
// and removal.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/autostart.h"
#include "platform/download_folder.h"
#include "support/temp_dir.h"
#include "support/transfer_fixture.h"

namespace skiff::platform {
namespace {

// The console is a member, so the lines it records add up across one whole test. The data folder
// passed to the resolver is temp_/app, which nothing here creates beforehand.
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

  // The root counts as unusable with one slash or two. The shorter path is tried first, so its
  // line is counted before any longer line that begins with the same text exists.
  for (const std::string bad : {"/", "//", "/proc/none/here"}) {
    EXPECT_EQ(resolve(bad), private_folder) << bad;
    EXPECT_EQ(console_.count_err("Configured download path is not writable, falling back to app data dir: " + bad), 1u);
  }
  // A file where the folder should be.
  std::ofstream(temp_ / "file") << "x";
  EXPECT_EQ(resolve((temp_ / "file").string()), private_folder);

  // The private folder itself cannot be made: a line, and the folder all the same.
  std::ofstream(temp_ / "blocked") << "x";
  // The data folder is itself a regular file here, so no directory can be made below it. The
  // caller still gets a path back and learns of the failure from the console alone.
  EXPECT_EQ(resolve_download_dir(temp_ / "blocked", "", console_), temp_ / "blocked" / "downloads");
  EXPECT_EQ(console_.count_err("Failed to create app private downloads dir " + (temp_ / "blocked" / "downloads").string() + ": "), 1u);
}

// A file that cannot be opened gives an empty string, so a missing entry shows up as a failed
// comparison.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(AutostartEntry, ExecQuotesThePathWithTheEntryEscapes) {
  EXPECT_EQ(desktop_exec_value("/usr/bin/skiffdrop"), "\"/usr/bin/skiffdrop\"");
  EXPECT_EQ(desktop_exec_value("/opt/Skiff Drop/run"), "\"/opt/Skiff Drop/run\"");
  // Two layers of escaping add up. The quoting puts a backslash before the quote, and the entry's
  // string rules then double that backslash, giving two backslashes and the quote. A backslash in
  // the path becomes two and then four.
  EXPECT_EQ(desktop_exec_value("/a\"b"), R"("/a\\"b")");
  EXPECT_EQ(desktop_exec_value("/a$b`c"), R"("/a\\$b\\`c")");
  EXPECT_EQ(desktop_exec_value("/a\\b"), R"("/a\\\\b")");
  // A single percent sign starts a field code in Exec, so a literal one is doubled.
  EXPECT_EQ(desktop_exec_value("/100%"), "\"/100%%\"");
  // A line break would end the Exec line early, so there is no value for such a path.
  EXPECT_FALSE(desktop_exec_value("/line\nbreak"));
}

TEST(AutostartEntry, WrittenWholeAndRemovedEvenWhenAbsent) {
  test::TempDir dir;
  const std::filesystem::path folder = dir / "config" / "autostart";
  const std::filesystem::path entry = folder / "com.skiffdrop.harbor.desktop";
  ASSERT_TRUE(set_autostart(false, folder));  // never on: a success, nothing made
  EXPECT_FALSE(std::filesystem::exists(folder));

  ASSERT_TRUE(set_autostart(true, folder, std::filesystem::path("/opt/Skiff Drop/skiffdrop")));
  ASSERT_TRUE(set_autostart(true, folder, std::filesystem::path("/opt/Skiff Drop/skiffdrop")));  // twice: replaced
  const std::string text = read_all(entry);
  EXPECT_EQ(text, autostart_entry_text("\"/opt/Skiff Drop/skiffdrop\""));
  // The line breaks on both sides show that Exec is a line of its own.
  EXPECT_NE(text.find("\nExec=\"/opt/Skiff Drop/skiffdrop\"\n"), std::string::npos);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& item : std::filesystem::directory_iterator(folder)) ++files;
  EXPECT_EQ(files, 1u);  // no temporary left

  // Without a given path the running executable is the target.
  ASSERT_TRUE(set_autostart(true, folder));
  // The path is compared unescaped, so this holds while the test binary's own path needs no
  // escapes.
  EXPECT_NE(read_all(entry).find("Exec=\"" + std::filesystem::read_symlink("/proc/self/exe").string() + "\""),
            std::string::npos);

  ASSERT_TRUE(set_autostart(false, folder));
  EXPECT_FALSE(std::filesystem::exists(entry));
  ASSERT_TRUE(set_autostart(false, folder));

  // The entry was removed just above, so its absence afterwards shows that the refusal wrote
  // nothing.
  auto refused = set_autostart(true, folder, std::filesystem::path("/bad\npath"));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(std::filesystem::exists(entry));
}

}  // namespace
}  // namespace skiff::platform
