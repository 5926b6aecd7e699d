/*
 * Checks what sending learns about a file before any transfer: its kind from the name, the list of
 * files under a picked path, its id, its SHA-256 checksum, and whether it is a copy in the app's
 * own cache folder. Most tests build real files in a temporary folder and compare the result with
 * a value worked out separately. The checksum is tested twice, through real files of chosen sizes
 * and through a fake read function that can end early, run long or fail. The last fixture
 * redirects the cache folder through an environment variable and puts it back afterwards.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "support/temp_dir.h"
#include "transfer/send/file_facts.h"
#include "util/text.h"

namespace skiff {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders first, because an ofstream does not, and would fail without a
// word.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Hashes the bytes in one call, as a reference that shares no block handling with the code under
// test.
std::string sha256_hex(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &size, EVP_sha256(), nullptr);
  return to_hex(out, size);
}

// Sets access and modification time alike, in that order in the array. A fatal assertion needs a
// function returning void, and it leaves only this helper, not the calling test.
void set_mtime(const fs::path& path, std::int64_t seconds, long nanos) {
  timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(FileKind, ByTheTextAfterTheLastDot) {
  // Letter case is ignored, even for the Kelvin sign U+212A, whose lower case is a plain k, so the
  // name with it reads as mkv. Only the text after the last dot counts: backup.tar.gz is judged by
  // gz and pic.jpeg.bak by bak. For /old.photos/README that text is "photos/README", which matches
  // no kind.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\Photos\\IMG_1.JPG", "image"},
      {"song.Flac", "audio"},
      {"x.7Z", "archive"},
      {".png", "image"},
      {"clip.webm", "video"},
      {"a.docx", "document"},
      {"backup.tar.gz", "other"},
      {"README", "other"},
      {"/old.photos/README", "other"},
      {"name.", "other"},
      {"", "other"},
      {"film.m\xE2\x84\xAAv", "video"},
      {"notes.TXT", "document"},
      {"pic.jpeg.bak", "other"},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(file_kind(text), kind) << text;
}

class FileFactsTest : public test::TempDirTest {};

// Upper case sorts before lower case in byte order, so A.txt comes before the folder a, whose
// contents are listed before b.txt. The empty folder adds nothing, and neither the linked file nor
// anything behind the linked folder appears.
TEST_F(FileFactsTest, CollectsFoldersDepthFirstInByteOrderAndSkipsLinks) {
  const fs::path root = temp_ / "pick";
  write_file(root / "b.txt", "b");
  write_file(root / "A.txt", "A");
  write_file(root / "a" / "z.txt", "z");
  fs::create_directories(root / "empty");
  write_file(temp_ / "outside" / "secret.txt", "s");
  fs::create_symlink(temp_ / "outside" / "secret.txt", root / "link.txt");
  fs::create_directory_symlink(temp_ / "outside", root / "linked-dir");

  std::vector<std::string> list;
  collect_send_files(root, list);
  EXPECT_EQ(list, (std::vector<std::string>{(root / "A.txt").string(), (root / "a" / "z.txt").string(),
                                            (root / "b.txt").string()}));

  // A link is skipped even when it is the picked path itself, and a missing path leaves the list
  // alone instead of failing.
  std::vector<std::string> more;
  collect_send_files(root / "link.txt", more);
  collect_send_files(temp_ / "does-not-exist", more);
  EXPECT_TRUE(more.empty());

  // Results are appended to the caller's list and duplicates are kept.
  collect_send_files(root / "b.txt", more);
  collect_send_files(root / "b.txt", more);
  EXPECT_EQ(more, (std::vector<std::string>{(root / "b.txt").string(), (root / "b.txt").string()}));
}

TEST_F(FileFactsTest, FileIdIsStableAndFollowsTheFileAndTheDevice) {
  const fs::path file = temp_ / "doc.txt";
  write_file(file, "hello");
  set_mtime(file, 1'700'000'000, 5);
  const auto first = compute_file_id(file, "device-a");
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Fallbacks are chosen so that a failed call fails the test: "" can never equal the id here,
  // while the unequal checks below fall back to *first itself.
  EXPECT_EQ(compute_file_id(file, "device-a").value_or(""), *first);
  // The same file reached through another spelling of its path is the same file.
  EXPECT_EQ(compute_file_id(temp_ / "." / "doc.txt", "device-a").value_or(""), *first);

  EXPECT_NE(compute_file_id(file, "device-b").value_or(*first), *first);
  // One nanosecond of difference is enough for a new id, so the fraction of the time must not be
  // dropped.
  set_mtime(file, 1'700'000'000, 6);
  EXPECT_NE(compute_file_id(file, "device-a").value_or(*first), *first);

  // One day before the epoch must give the same id as the epoch itself, with content and device
  // unchanged.
  set_mtime(file, -86'400, 0);  // before 1970
  const auto old = compute_file_id(file, "device-a");
  ASSERT_TRUE(old);
  set_mtime(file, 0, 0);
  EXPECT_EQ(compute_file_id(file, "device-a").value_or(""), *old) << "times before 1970 count as 0";

  const auto missing = compute_file_id(temp_ / "missing.txt", "device-a");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find("No such file"), std::string::npos) << missing.error().text;
}

TEST_F(FileFactsTest, ChecksumOfEmptySmallAndMultiPieceFiles) {
  // An empty file has a valid checksum, that of zero bytes, and is not an error.
  write_file(temp_ / "empty", "");
  EXPECT_EQ(file_checksum_blocking(temp_ / "empty").value_or(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The 17 extra bytes leave a last piece that is not full.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  write_file(temp_ / "big.bin", big);
  EXPECT_EQ(file_checksum_blocking(temp_ / "big.bin").value_or(""), sha256_hex(big));

  const auto missing = file_checksum_blocking(temp_ / "gone.bin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "Failed to open file for checksum: " + (temp_ / "gone.bin").string());
}

// Files are read block by block, the next blocks while one is hashed: every size around a block,
// a few blocks and the blocks a hash holds (after which they are filled again) gives the SHA-256
// of the bytes.
TEST_F(FileFactsTest, ChecksumAroundBlockBoundariesIsTheSha256OfTheBytes) {
  const std::uint64_t block = kChecksumBlockBytes;
  const std::uint64_t held = kChecksumBlocksHeld * block;
  // The largest size must stay last: the buffer below is made from sizes.back(), and each content
  // is a view of its first bytes.
  const std::vector<std::uint64_t> sizes = {
      0, 1, 4095, 4096, block - 1, block, block + 1, 2 * block - 1, 2 * block, 2 * block + 1,
      3 * block - 1, 3 * block, 3 * block + 1, held - 1, held, held + 1, 2 * held - 1, 2 * held, 2 * held + 1,
      2 * held + 3 * block + 12345,
  };
  std::string bytes(static_cast<std::size_t>(sizes.back()), '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (const std::uint64_t size : sizes) {
    const std::string_view content(bytes.data(), static_cast<std::size_t>(size));
    const fs::path file = temp_ / ("size-" + std::to_string(size));
    write_file(file, content);
    // The word "failed" can never be a digest, so an error shows up as a mismatch together with
    // the size.
    EXPECT_EQ(file_checksum_blocking(file).value_or("failed"), sha256_hex(content)) << size << " bytes";
    // Removed at once so that the large files do not pile up in the temporary folder.
    fs::remove(file);
  }
}

// What the reads give, read after read: a file that ends sooner or later than its size said, a
// read that fails part of the way through.
TEST(ChecksumOfReads, HashesTheBytesReadAndFailsWithTheFailedRead) {
  const std::uint64_t block = kChecksumBlockBytes;
  const std::uint64_t held = kChecksumBlocksHeld * block;
  // Expected is only what the caller believes. The digest must cover the length actually read, so
  // a file said to have 10 bytes that gives more than a block is still hashed whole.
  struct Case {
    std::string name;
    std::uint64_t expected;  // what the caller says the reads give
    std::uint64_t length;    // what they give
    std::size_t largest_read;
    std::optional<std::uint64_t> fails_at;  // the read that starts here fails
  };
  const std::vector<Case> cases = {
      {"as said, in full blocks", 2 * held + block, 2 * held + block, block, std::nullopt},
      {"as said, in short reads", 2 * held + 7, 2 * held + 7, 65'537, std::nullopt},
      {"shorter than said", 3 * held, held + 3, block, std::nullopt},
      {"longer than said", 2 * block + 1, 2 * held + 5, block, std::nullopt},
      {"small, longer than said", 10, held + block + 1, block, std::nullopt},
      {"failing part of the way", 3 * held, 3 * held, block, held + 3 * block},
      {"failing part of the way, small", 100, 3 * held, block, 2 * block},
      {"failing at once", 3 * held, 3 * held, block, 0},
  };
  std::string bytes(3 * held, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 40503u) >> 7);
  for (const Case& c : cases) {
    std::uint64_t at = 0;
    std::uint64_t reads_after_failure = 0;
    // Stands in for a file: each call copies the next bytes and moves the position on, and once
    // length is reached it returns 0, the end. Largest_read makes reads come back short before
    // that, which must not be taken for the end.
    const ChecksumRead read = [&](unsigned char* data, std::size_t size) -> Result<std::size_t> {
      if (c.fails_at && at >= *c.fails_at) {
        ++reads_after_failure;
        return fail("Input/output error (os error 5)");
      }
      std::uint64_t n = std::min<std::uint64_t>({size, c.largest_read, c.length - at});
      // Cuts the read off at the failing position, so that the next call starts exactly there and
      // fails.
      if (c.fails_at) n = std::min(n, *c.fails_at - at);
      std::memcpy(data, bytes.data() + at, static_cast<std::size_t>(n));
      at += n;
      return static_cast<std::size_t>(n);
    };
    const Result<std::string> digest = checksum_of_reads(read, c.expected);
    if (c.fails_at) {
      ASSERT_FALSE(digest) << c.name;
      EXPECT_EQ(digest.error().text, "Input/output error (os error 5)") << c.name;
      // Exactly one, the failing call itself; a second would mean that reading went on after the
      // error.
      EXPECT_EQ(reads_after_failure, 1u) << c.name << ": no read after the failed one";
    } else {
      EXPECT_EQ(digest.value_or("failed"), sha256_hex(std::string_view(bytes).substr(0, c.length))) << c.name;
    }
  }
}

// The picked-files folder under a cache folder of the test's own.
class PickedFilesTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    // Copied into a string before setenv runs, since the pointer from getenv may no longer be
    // valid after the variable changes.
    if (const char* old = std::getenv("XDG_CACHE_HOME")) saved_ = old;
    ::setenv("XDG_CACHE_HOME", (temp_ / "cache").c_str(), 1);
    picked_ = temp_ / "cache" / "com.skiffdrop.harbor" / "picked-files";
    fs::create_directories(picked_);
  }
  // The environment belongs to the whole process, so later tests would otherwise look in a folder
  // that is gone. A variable that was not set before is removed, not left empty.
  void TearDown() override {
    if (saved_)
      ::setenv("XDG_CACHE_HOME", saved_->c_str(), 1);
    else
      ::unsetenv("XDG_CACHE_HOME");
  }

  std::optional<std::string> saved_;
  fs::path picked_;
};

// The answer matters because a copy is deleted once its job is done, so a wrong yes would cost
// users their own file. A path inside the folder counts even before the file exists.
TEST_F(PickedFilesTest, OnlyFilesInsideOurOwnFolderAreCopies) {
  write_file(picked_ / "photo.jpg", "p");
  write_file(picked_ / "sub" / "clip.mp4", "c");
  EXPECT_TRUE(is_picked_file_copy(picked_ / "photo.jpg"));
  EXPECT_TRUE(is_picked_file_copy(picked_ / "sub" / "clip.mp4"));
  EXPECT_TRUE(is_picked_file_copy(picked_ / "not-yet-there.bin"));

  // A user's file whose path merely contains the folder's text is never a copy.
  const fs::path lookalike = temp_ / "home" / "com.skiffdrop.harbor" / "cache" / "picked-files" / "thesis.pdf";
  write_file(lookalike, "t");
  EXPECT_FALSE(is_picked_file_copy(lookalike));
  // A sibling whose name merely begins with the folder's name shows that whole path components are
  // compared, not leading text.
  write_file(temp_ / "cache" / "com.skiffdrop.harbor" / "picked-files-old" / "x.txt", "x");
  EXPECT_FALSE(is_picked_file_copy(temp_ / "cache" / "com.skiffdrop.harbor" / "picked-files-old" / "x.txt"));
  EXPECT_FALSE(is_picked_file_copy(picked_));
  // Three steps up from picked-files lead to the temporary folder, so this path really means
  // home/thesis.pdf outside the cache.
  EXPECT_FALSE(is_picked_file_copy(picked_ / ".." / ".." / ".." / "home" / "thesis.pdf"));

  // A link inside the folder that points at a user's file stands for that file.
  write_file(temp_ / "user" / "taxes.xlsx", "u");
  fs::create_symlink(temp_ / "user" / "taxes.xlsx", picked_ / "link.xlsx");
  EXPECT_FALSE(is_picked_file_copy(picked_ / "link.xlsx"));
  EXPECT_FALSE(is_picked_file_copy("relative/picked-files/x"));
}

}  // namespace
}  // namespace skiff
