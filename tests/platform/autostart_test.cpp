/*
 * Checks the desktop entry that starts the program at login: writing it, removing it, refusing bad
 * paths and finding where it belongs. Entries go into a temporary folder, and the program path
 * comes from a callback, so tests can supply awkward paths or a failure. The written Exec value is
 * decoded by an independent reader here and must give back the same path. The last test changes an
 * environment variable of the whole process and restores it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/autostart.h"
#include "support/temp_dir.h"

namespace skiff::platform {
namespace {

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Returns the text after the first "Exec=", or an empty string if there is none, which the decoder
// then refuses.
std::string exec_line(const std::string& entry) {
  std::istringstream lines(entry);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("Exec=", 0) == 0) return line.substr(5);
  }
  return "";
}

// Reads an Exec value back the way a desktop reads it: the string escapes first, then the
// doubled "%", then the quoted argument. Refuses what a reader would refuse.
std::optional<std::string> program_from_exec(const std::string& value) {
  // The layers come off in a fixed order. A "$" in a path is stored as \\$ inside quotes: this
  // pass makes it \$, and the last one makes it $. A backslash in the path therefore takes four in
  // the file.
  std::string unescaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      unescaped += value[i];
      continue;
    }
    if (++i == value.size()) return std::nullopt;
    switch (value[i]) {
      case '\\': unescaped += '\\'; break;
      case 's': unescaped += ' '; break;
      default: return std::nullopt;
    }
  }
  std::string fields;
  for (std::size_t i = 0; i < unescaped.size(); ++i) {
    if (unescaped[i] == '%') {
      // A single "%" would start a field code that the desktop replaces, so only the doubled form
      // can stand for the character itself.
      if (i + 1 == unescaped.size() || unescaped[i + 1] != '%') return std::nullopt;
      ++i;
    }
    fields += unescaped[i];
  }
  if (fields.size() < 2 || fields.front() != '"' || fields.back() != '"') return std::nullopt;
  std::string program;
  for (std::size_t i = 1; i + 1 < fields.size(); ++i) {
    char c = fields[i];
    if (c == '\\') {
      char next = fields[++i];
      if (next != '"' && next != '`' && next != '$' && next != '\\') return std::nullopt;
      program += next;
    } else if (c == '"' || c == '`' || c == '$') {
      return std::nullopt;
    } else {
      program += c;
    }
  }
  return program;
}

// The validator is an optional extra; where it is not installed, only the decoder judges the
// entry.
bool validator_available() {
  return std::system("command -v desktop-file-validate >/dev/null 2>&1") == 0;
}

TEST(Autostart, ExecPathsSurviveTheDesktopEntryRules) {
  const std::vector<std::string> programs{
      "/usr/bin/skiffdrop",
      "/opt/Skiffdrop Harbor/skiffdrop",
      "/opt/say \"hi\"/skiffdrop",
      "/opt/$HOME/`x`/skiffdrop",
      "/opt/100%/skiffdrop %f",
      "/opt/back\\slash/skiffdrop",
      "/opt/ünïcode/skiffdrop",
  };
  for (const auto& program : programs) {
    SCOPED_TRACE(program);
    test::TempDir temp("skiff-autostart");
    const auto entry = temp / "autostart" / "com.skiffdrop.harbor.desktop";
    ASSERT_TRUE(set_autostart_entry(true, entry, [&] { return Result<std::string>(program); }));
    const std::string text = read(entry);
    EXPECT_EQ(program_from_exec(exec_line(text)), program) << exec_line(text);
    // No ".tmp" file may stay beside the entry once it has been written.
    EXPECT_FALSE(std::filesystem::exists(entry.string() + ".tmp"));
    if (validator_available()) {
      EXPECT_EQ(std::system(("desktop-file-validate '" + entry.string() + "' > '" + (temp / "log").string() + "' 2>&1").c_str()), 0)
          << read(temp / "log");
    }
  }
}

TEST(Autostart, OnTwiceOffNeverOnAndControlCharactersRefused) {
  test::TempDir temp("skiff-autostart");
  const auto entry = temp / "autostart" / "com.skiffdrop.harbor.desktop";
  auto program = [] { return Result<std::string>("/usr/bin/skiffdrop"); };

  // Off when it was never on: nothing to remove, success, nothing created.
  EXPECT_TRUE(set_autostart_entry(false, entry, program));
  // Switching off must not even create the folder.
  EXPECT_FALSE(std::filesystem::exists(entry.parent_path()));

  ASSERT_TRUE(set_autostart_entry(true, entry, program));
  const std::string once = read(entry);
  ASSERT_TRUE(set_autostart_entry(true, entry, program));
  // Switching on again must leave the same text, with nothing appended.
  EXPECT_EQ(read(entry), once);
  EXPECT_TRUE(set_autostart_entry(false, entry, program));
  EXPECT_FALSE(std::filesystem::exists(entry));

  for (const std::string& bad : {std::string("/opt/new\nline/skiffdrop"), std::string("/opt/tab\there")}) {
    auto refused = set_autostart_entry(true, entry, [&] { return Result<std::string>(bad); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "Cannot register launch at startup: the path contains a control character");
    // The entry was removed above, so its absence shows that a refused path writes nothing.
    EXPECT_FALSE(std::filesystem::exists(entry));
  }

  // When the program cannot be located, the callback's reason is kept behind a fixed prefix.
  auto lost = set_autostart_entry(true, entry, [] { return Result<std::string>(fail("gone")); });
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text, "Failed to locate the application executable: gone");
}

TEST(Autostart, EntryFollowsTheConfigFolderAndNamesThisProgram) {
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  // Copied before the variable is changed, since the pointer from getenv may not survive setenv.
  // Afterwards the pointer only tells whether the variable was set at all, as unset and empty are
  // restored differently.
  const std::string keep = saved ? saved : "";
  ::setenv("XDG_CONFIG_HOME", "/srv/config", 1);
  EXPECT_EQ(autostart_entry_path(), std::filesystem::path("/srv/config/autostart/com.skiffdrop.harbor.desktop"));
  if (saved)
    ::setenv("XDG_CONFIG_HOME", keep.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
  auto self = running_executable();
  ASSERT_TRUE(self);
  // Compares the files themselves, so a different spelling of the path does not matter.
  EXPECT_TRUE(std::filesystem::equivalent(*self, "/proc/self/exe"));
}

}  // namespace
}  // namespace skiff::platform
