/*
 * Checks the page files from both sides: what the build embedded is compared with the folder on
 * disk, in names, bytes and types, and then a small hand-made table is used to try which URIs
 * serve_page_uri accepts. The second part needs no build output, because every served entry
 * decodes to the same five letters. The last test exercises mime_type_for alone, on paths that
 * need not exist.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "shell/page_assets.h"

namespace skiff::shell {
namespace {

// An empty or unreadable file gives an empty string, so a missing file shows up as a difference in
// contents.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The page the build embedded, against the folder it was made from.
TEST(PageFiles, EveryBuiltFileIsServedByteIdenticalWithItsType) {
  const std::filesystem::path dist = SKIFF_PAGE_DIST;
  std::set<std::string> on_disk;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dist)) {
    // The path is taken relative to the folder with forward slashes, so dist/assets/app.js is
    // stored as assets/app.js, the form used in the embedded list.
    if (entry.is_regular_file()) on_disk.insert(entry.path().lexically_relative(dist).generic_string());
  }
  // Without this an empty folder and an empty embedded list would compare equal and the test would
  // pass.
  ASSERT_TRUE(on_disk.contains("index.html"));
  std::set<std::string> listed;
  for (const auto& file : embedded_page_files()) listed.insert(std::string(file.path));
  EXPECT_EQ(listed, on_disk);

  for (const auto& path : on_disk) {
    SCOPED_TRACE(path);
    auto served = serve_page_uri(embedded_page_files(), std::string(kPageStartUri) + path);
    ASSERT_TRUE(served) << served.error().text;
    EXPECT_EQ(served->body, read(dist / path));
    EXPECT_EQ(served->mime, mime_type_for(path));
  }
  auto index = serve_page_uri(embedded_page_files(), "skiffdrop://app/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->body, read(dist / "index.html"));
  EXPECT_EQ(index->mime, "text/html; charset=utf-8");
}

const unsigned char kHello[] = {0x0f, 0x02, 0x80, 0x68, 0x65, 0x6c, 0x6c, 0x6f, 0x03};  // brotli of "hello"

// The last number is the decoded size. The nine bytes decode to five, so the 6 given for
// broken.css is wrong on purpose and must make serving fail.
const EmbeddedFile kFiles[] = {
    {"index.html", "text/html; charset=utf-8", kHello, sizeof kHello, 5},
    {"assets/app.js", "text/javascript; charset=utf-8", kHello, sizeof kHello, 5},
    {"broken.css", "text/css; charset=utf-8", kHello, sizeof kHello, 6},
};

TEST(PageFiles, OnlyListedPathsOfOurOriginAreServed) {
  struct Case {
    const char* uri;
    bool served;
  };
  // Query and fragment are ignored, but the path is matched literally: assets/../index.html would
  // name a listed file if it were normalised, and it is still expected to be refused.
  const std::vector<Case> cases{
      {"skiffdrop://app/", true},
      {"skiffdrop://app/index.html", true},
      {"skiffdrop://app/assets/app.js?v=1#top", true},
      {"skiffdrop://app/assets/../index.html", false},
      {"skiffdrop://app//index.html", false},
      {"skiffdrop://app/assets/app%2Ejs", false},
      {"skiffdrop://app/ASSETS/app.js", false},
      {"skiffdrop://other/index.html", false},
      {"skiffdrop://app.evil/index.html", false},
      {"file:///etc/passwd", false},
      {"skiffdrop://app/missing.js", false},
      // Listed, but its bytes do not decode to the listed size.
      {"skiffdrop://app/broken.css", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto served = serve_page_uri(kFiles, c.uri);
    EXPECT_EQ(static_cast<bool>(served), c.served);
    if (served) {
      EXPECT_EQ(served->body, "hello");
    }
  }
}

TEST(PageFiles, TypesComeFromOneTable) {
  // The extension counts in either case, as b.JS shows, and only in the last path component: the
  // dot in dir.v2/file belongs to the folder, so the fallback type applies.
  const std::vector<std::pair<const char*, const char*>> cases{
      {"index.html", "text/html; charset=utf-8"},   {"a/b.JS", "text/javascript; charset=utf-8"},
      {"x.css", "text/css; charset=utf-8"},         {"logo.svg", "image/svg+xml"},
      {"f.woff2", "font/woff2"},                    {"no-extension", "application/octet-stream"},
      {"dir.v2/file", "application/octet-stream"},  {"data.bin", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(mime_type_for(path), type) << path;
}

}  // namespace
}  // namespace skiff::shell
