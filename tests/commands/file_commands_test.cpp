/*
 * Tests saving a text document and showing a file in its folder, both against real files in a
 * temporary folder. The fixture runs each command coroutine to its end, so a test can look at the
 * disk right afterwards. Showing a file has two routes, a file manager on the D-Bus session bus
 * and an opener program, and a test picks one by changing the process environment before it calls
 * the command. Small scripts take the opener's place and record their arguments, and a fake file
 * manager records the bus calls. The environment and the current folder belong to the whole
 * process, so tests that change them put them back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "commands/file_commands.h"
#include "support/eventually.h"
#include "support/fake_file_manager.h"
#include "support/temp_dir.h"
#include "util/async_runtime.h"

namespace skiff::test {
namespace {

using namespace skiff::commands;
namespace fs = std::filesystem;

// Reads in binary mode, so the comparison sees the bytes as they are on disk, line ends included.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

class FileCommands : public TempDirTest {
 protected:
  Result<commands::Answer> save(const std::string& path, const std::string& text) {
    return runtime_.run_sync(save_text_document(runtime_.blocking(), path, text));
  }
  Result<commands::Answer> open(const std::string& path, platform::FileManagerOptions options) {
    return runtime_.run_sync(open_file_location(runtime_.blocking(), path, options));
  }
  // Lists names that start with a dot and end in ".tmp", directly in the folder and not below it.
  // The length test keeps a file called just ".tmp" out; an empty result means a save left no
  // temporary file behind.
  std::vector<std::string> leftovers(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (name.front() == '.' && name.size() > 4 && name.substr(name.size() - 4) == ".tmp") names.push_back(name);
    }
    return names;
  }

  AsyncRuntime runtime_{2, 2};
};

TEST_F(FileCommands, SaveRefusesPathsWithoutAFileName) {
  // None of these ends in a usable file name: they are empty or blank, are the root, end in a
  // slash, or have a dot part at the end.
  for (const std::string path : {"", "   ", "/", "..", "a/..", "x/", "x/."}) {
    Result<commands::Answer> result = save(path, "text");
    ASSERT_FALSE(result) << "'" << path << "'";
    EXPECT_EQ(result.error().text, kInvalidDocumentPath) << "'" << path << "'";
  }
}

TEST_F(FileCommands, SaveReplacesTheTargetWholeAndLeavesNoTemporaryFile) {
  // Neither "new" nor "deeper" exists yet, so this also covers the creation of missing parent
  // folders.
  const fs::path target = temp_ / "new" / "deeper" / "note.txt";
  ASSERT_TRUE(save(target.string(), "first version, longer"));
  // The second text is shorter on purpose: 8 bytes after 21. Writing over the old file without
  // cutting it would leave 13 old bytes at the end.
  ASSERT_TRUE(save(target.string(), "second\r\n"));
  EXPECT_EQ(read_all(target), "second\r\n");
  ASSERT_TRUE(save((temp_ / "empty.txt").string(), ""));
  EXPECT_EQ(fs::file_size(temp_ / "empty.txt"), 0u);
  EXPECT_TRUE(leftovers(target.parent_path()).empty());
  EXPECT_TRUE(leftovers(temp_.path()).empty());

  // A bare name goes into the current folder.
  const fs::path before = fs::current_path();
  // The current folder is shared by the whole process. It is put back before the ASSERT, which
  // would leave the function at once on failure and skip the restore.
  fs::current_path(temp_.path());
  Result<commands::Answer> bare = save("bare.txt", "here");
  fs::current_path(before);
  ASSERT_TRUE(bare);
  EXPECT_EQ(read_all(temp_ / "bare.txt"), "here");
}

TEST_F(FileCommands, SaveFailuresNameTheirStepAndCleanUp) {
  fs::create_directory(temp_ / "folder");
  // The target is an existing folder, so the parent is fine and the failure comes from the save
  // step. The temporary file must be gone even then.
  Result<commands::Answer> onto_folder = save((temp_ / "folder").string(), "text");
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(onto_folder.error().text.rfind("Failed to save text document: ", 0), 0u) << onto_folder.error().text;
  EXPECT_TRUE(leftovers(temp_.path()).empty());

  std::ofstream(temp_ / "plain") << "x";
  // Here "plain" is a regular file, so it cannot serve as a parent folder and the command fails
  // one step earlier, with the other text.
  Result<commands::Answer> under_file = save((temp_ / "plain" / "note.txt").string(), "text");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().text.rfind("Failed to prepare document directory: ", 0), 0u) << under_file.error().text;
}

// A fake opener on PATH that appends each argument as one line to a record file.
class FakeOpener {
 public:
  explicit FakeOpener(const fs::path& folder) : record_(folder / "record") {
    const fs::path script = folder / "fake-open";
    // The script writes "--" on its own line after each argument, so a newline inside a name
    // cannot be mistaken for the end of an argument. The unnamed stream closes at the end of the
    // statement; Linux can refuse to run a file that is still open for writing.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n--\\n' \"$a\" >> '" << record_.string()
                          << "'; done\n";
    fs::permissions(script, fs::perms::owner_all);
    options.opener = script.string();
    options.bus_timeout = std::chrono::milliseconds(500);
  }
  // The arguments of every start so far, each followed by "--".
  std::string record() const { return fs::exists(record_) ? read_all(record_) : ""; }
  platform::FileManagerOptions options;

 private:
  fs::path record_;
};

// Hides the two variables through which a session bus is found, for as long as the object lives,
// and then restores them. A variable that was not set before stays unset.
class NoSessionBus {
 public:
  NoSessionBus() : address_(take("DBUS_SESSION_BUS_ADDRESS")), runtime_(take("XDG_RUNTIME_DIR")) {}
  ~NoSessionBus() {
    if (address_) ::setenv("DBUS_SESSION_BUS_ADDRESS", address_->c_str(), 1);
    if (runtime_) ::setenv("XDG_RUNTIME_DIR", runtime_->c_str(), 1);
  }

 private:
  static std::optional<std::string> take(const char* name) {
    const char* value = std::getenv(name);
    std::optional<std::string> old;
    // The value is copied before unsetenv, because the pointer from getenv may no longer be valid
    // after the environment changes.
    if (value) old = value;
    ::unsetenv(name);
    return old;
  }
  std::optional<std::string> address_;
  std::optional<std::string> runtime_;
};

TEST_F(FileCommands, OpenShowsTheFolderWithoutEverOpeningTheFile) {
  NoSessionBus no_bus;
  FakeOpener opener(temp_.path());
  const fs::path folder = temp_ / "odd, \"quoted\" name\nwith newline";
  fs::create_directory(folder);
  const fs::path file = folder / "-leading dash.txt";
  std::ofstream(file) << "never opened";

  ASSERT_TRUE(open(file.string(), opener.options));
  // The opener is a process of its own, so its record is polled for and not expected to be there
  // when the command returns.
  ASSERT_TRUE(eventually([&] { return !opener.record().empty(); }));
  EXPECT_EQ(opener.record(), folder.string() + "\n--\n");

  ASSERT_TRUE(open(folder.string(), opener.options));
  // One full entry is the folder's path plus the 4 characters of "\n--\n", so a longer record
  // means that the second start has written too.
  ASSERT_TRUE(eventually([&] { return opener.record().size() > folder.string().size() + 4; }));
  EXPECT_EQ(opener.record(), folder.string() + "\n--\n" + folder.string() + "\n--\n");
  EXPECT_EQ(opener.record().find("leading dash"), std::string::npos);
}

TEST_F(FileCommands, OpenFailures) {
  NoSessionBus no_bus;
  FakeOpener opener(temp_.path());
  // An empty path and a path to a file that does not exist are answered with the same text.
  for (const std::string& path : {std::string(), (temp_ / "deleted.txt").string()}) {
    Result<commands::Answer> result = open(path, opener.options);
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error().text, kFileGone);
  }
  std::ofstream(temp_ / "there.txt") << "x";
  platform::FileManagerOptions missing = opener.options;
  // The name has no slash and no such program is expected on PATH, so starting it fails with
  // ENOENT, which is error 2 on Linux.
  missing.opener = "skiff-no-such-opener";
  Result<commands::Answer> result = open((temp_ / "there.txt").string(), missing);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text.find("(os error 2)"), std::string::npos) << result.error().text;
  EXPECT_TRUE(opener.record().empty());
}

// xdg-open without a program for folders ends at once with status 3: the command answers a
// failure the page can show, instead of a success that shows nothing.
TEST_F(FileCommands, ShowInFolderFailsWhenNothingCanShowIt) {
  NoSessionBus no_bus;
  std::ofstream(temp_ / "there.txt") << "x";
  const fs::path no_handler = temp_ / "no-handler";
  std::ofstream(no_handler) << "#!/bin/sh\nexit 3\n";
  fs::permissions(no_handler, fs::perms::owner_all);
  platform::FileManagerOptions options;
  options.opener = no_handler.string();
  options.bus_timeout = std::chrono::milliseconds(500);
  Result<commands::Answer> result = open((temp_ / "there.txt").string(), options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, platform::kNothingShowsFolders + ": " + no_handler.string() + " ended with exit status 3");
}

// Names that are not UTF-8 reach the page in their shown form (U+FFFD for each bad byte);
// the commands find the real file and folder again.
TEST_F(FileCommands, ShownFormsOfNamesThatAreNotUtf8FindTheRealFiles) {
  NoSessionBus no_bus;
  FakeOpener opener(temp_.path());
  // The byte \xe9 is é in Latin-1 but is not valid UTF-8 here. In such literals the character
  // after the escape must not be a hex digit, or it would become part of the escape; "s" and "."
  // are not.
  const fs::path folder = temp_ / "caf\xe9";
  fs::create_directory(folder);
  std::ofstream(folder / "r\xe9sum\xe9.txt") << "x";
  const std::string shown_folder = (temp_ / "caf\xef\xbf\xbd").string();
  ASSERT_TRUE(open(shown_folder + "/r\xef\xbf\xbdsum\xef\xbf\xbd.txt", opener.options));
  ASSERT_TRUE(eventually([&] { return !opener.record().empty(); }));
  EXPECT_EQ(opener.record(), folder.string() + "\n--\n");

  // The file is new, so only its folder can be matched to a real name. The check below shows that
  // no second folder was created under the shown form.
  ASSERT_TRUE(save(shown_folder + "/note.txt", "saved"));
  EXPECT_EQ(read_all(folder / "note.txt"), "saved");
  EXPECT_FALSE(fs::exists(shown_folder));
}

// The session bus of the test for as long as it lives.
class SessionBus {
 public:
  explicit SessionBus(const std::string& address) {
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) old_ = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  // Without an earlier value the variable is removed and not set to an empty string, because the
  // two are different states.
  ~SessionBus() {
    if (old_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", old_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }

 private:
  std::optional<std::string> old_;
};

// With a file manager on the session bus: a file is shown with ShowItems and a folder with
// ShowFolders, each as one percent-encoded file:// URI of the absolute path; the opener is never
// started and the file is never opened or run (it would leave a mark if it were).
TEST_F(FileCommands, OpenAsksTheSessionFileManagerWithEncodedUris) {
  // The manager is declared before the bus object, so on leaving the test the environment is put
  // back before the manager goes away.
  FakeFileManager manager(temp_ / "bus");
  ASSERT_EQ(manager.error(), "");
  SessionBus bus(manager.address());
  FakeOpener opener(temp_.path());
  const fs::path root = fs::absolute(temp_.path());
  // The expected URIs below are joined from the plain root path, which is right only if encoding
  // leaves that path unchanged.
  ASSERT_EQ(platform::file_uri(root), "file://" + root.string()) << "the sandbox path needs no encoding";

  struct Case {
    fs::path relative;  // under the sandbox
    bool folder;
    std::string encoded;  // the URI's part after the sandbox path
  };
  // The order matters: the second case lies in the folder that the first one creates. Commas,
  // quotes, spaces, tabs and newlines are encoded, while a dash stays as it is.
  const std::vector<Case> cases = {
      {"odd, \"quoted\" name\nwith newline", true, "/odd%2C%20%22quoted%22%20name%0Awith%20newline"},
      {"odd, \"quoted\" name\nwith newline/-leading dash.sh", false,
       "/odd%2C%20%22quoted%22%20name%0Awith%20newline/-leading%20dash.sh"},
      {"-folder", true, "/-folder"},
      {"it's,a\tfile", false, "/it%27s%2Ca%09file"},
  };
  const fs::path mark = temp_ / "ran";
  for (const Case& c : cases) {
    const fs::path path = root / c.relative;
    if (c.folder) {
      fs::create_directory(path);
    } else {
      // The file is a runnable script that creates the mark, so running it instead of showing it
      // would be noticed at the end.
      std::ofstream(path) << "#!/bin/sh\ntouch '" << mark.string() << "'\n";
      fs::permissions(path, fs::perms::owner_all);
    }
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    ASSERT_TRUE(open((root / c.relative).string(), opener.options)) << c.encoded;
    // Waiting for call i + 1 before the next open keeps call i paired with case i. The count after
    // the loop shows that no case caused a second call.
    ASSERT_TRUE(manager.wait_for_calls(i + 1)) << c.encoded;
    const FileManagerCall call = manager.calls().at(i);
    EXPECT_EQ(call.method, c.folder ? "ShowFolders" : "ShowItems") << c.encoded;
    EXPECT_EQ(call.uris, std::vector<std::string>{"file://" + root.string() + c.encoded});
    EXPECT_EQ(call.startup_id, "");
  }
  EXPECT_EQ(manager.calls().size(), cases.size());
  EXPECT_EQ(opener.record(), "");
  EXPECT_FALSE(fs::exists(mark));
}

TEST(FileUri, PercentEncodesEverythingOutsideTheUnreservedSet) {
  // Slashes stay, and a percent sign becomes %25 so that it cannot be read as the start of an
  // escape. Encoding goes byte by byte: ü is two bytes in UTF-8 and gives %C3%BC.
  EXPECT_EQ(platform::file_uri("/a b/c,d\"e\n%/ü"), "file:///a%20b/c%2Cd%22e%0A%25/%C3%BC");
}

}  // namespace
}  // namespace skiff::test
