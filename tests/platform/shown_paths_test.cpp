/*
 * Checks that a path shown to the user, in which undecodable bytes were replaced by a mark, leads
 * back to the real file. The test creates names with raw bytes on disk and compares the result for
 * each shown text. Where no single match exists, the text has to come back unchanged.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/shown_paths.h"
#include "support/temp_dir.h"

namespace skiff::test {
namespace {

namespace fs = std::filesystem;
using platform::path_from_shown_text;

// The UTF-8 form of U+FFFD, the replacement character.
constexpr const char* kShown = "\xef\xbf\xbd";

class ShownPaths : public TempDirTest {};

TEST_F(ShownPaths, ShownFormsFindTheOneRealFile) {
  fs::create_directories(temp_ / "a\xff" / "b\xfe");
  std::ofstream(temp_ / "a\xff" / "b\xfe" / "c\xfd.bin") << "x";
  std::ofstream(temp_ / "plain.txt") << "x";
  // Two names that look alike: neither is guessed.
  std::ofstream(temp_ / "twin\x80") << "1";
  // Both twins are shown as the same text, so that text has two candidates and stays as it is.
  std::ofstream(temp_ / "twin\x81") << "2";
  // This name really contains the mark, so it has to be found as written.
  std::ofstream(temp_ / (std::string("exact") + kShown)) << "x";
  const std::string root = temp_.path().string();
  struct Case {
    std::string text;
    // When set, the last component may be missing while its parents are still matched: a, mark,
    // /new.txt becomes a\xff/new.txt.
    bool last_may_be_new;
    std::string expected;
  } cases[] = {
      {root + "/plain.txt", false, root + "/plain.txt"},
      {root + "/a" + kShown + "/b" + kShown + "/c" + kShown + ".bin", false, root + "/a\xff/b\xfe/c\xfd.bin"},
      {root + "/a" + kShown + "/b" + kShown, false, root + "/a\xff/b\xfe"},
      {root + "/twin" + kShown, false, root + "/twin" + kShown},
      {root + "/exact" + kShown, false, root + "/exact" + kShown},
      {root + "/gone" + kShown, false, root + "/gone" + kShown},
      {root + "/a" + kShown + "/new.txt", true, root + "/a\xff/new.txt"},
      {root + "/a" + kShown + "/new" + kShown, true, root + "/a\xff/new" + kShown},
      {root + "/gone" + kShown + "/new.txt", true, root + "/gone" + kShown + "/new.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_from_shown_text(c.text, c.last_may_be_new), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace skiff::test
