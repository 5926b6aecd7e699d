/*
 * Exercises the helpers behind receiving a file in chunks: turning sender-supplied ids and names
 * into usable paths, recording arrived chunks in a bitmap file, writing chunk bytes into a part
 * file, and placing the result under a name that is still free. The name-cleaning tests need no
 * disk, while the others run in a scratch directory that the fixture creates before each test and
 * deletes afterwards. Most disk tests call a helper and then compare raw file bytes, so they pin
 * the on-disk layout as well as the returned values.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "transfer/receive/receive_files.h"

namespace skiff {
namespace {

namespace fs = std::filesystem;

class ReceiveFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes running at the same time out of each
    // other's directories.
    dir_ = fs::temp_directory_path() / ("skiff-recv-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left if it ended before
    // TearDown.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A file that cannot be opened reads as an empty string, so comparing with empty content does
  // not prove that the file exists.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Truncates an existing file. The temporary stream is destroyed at the end of the statement, so
  // the bytes are flushed before the caller continues.
  static void write(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

  fs::path dir_;
};

TEST(ReceiveNames, SanitizeTransferId) {
  const std::string hex64(64, 'a');
  EXPECT_EQ(sanitize_transfer_id(hex64), hex64);
  EXPECT_EQ(sanitize_transfer_id("a/b:c"), "abc");
  EXPECT_EQ(sanitize_transfer_id("../..!"), "invalid-transfer");
  EXPECT_EQ(sanitize_transfer_id(""), "invalid-transfer");
  EXPECT_EQ(sanitize_transfer_id(std::string(200, 'x')), std::string(128, 'x'));
  // Filtering has to come before the cut to 128: cutting first would spend one place on the dot
  // and leave only 127 letters.
  EXPECT_EQ(sanitize_transfer_id("." + std::string(130, 'y')), std::string(128, 'y'));
  // Separators and dots are dropped from the id and message part, so the path stays directly under
  // /r.
  EXPECT_EQ(part_file_path_for("/r", "../../etc/x", "m/1"), fs::path("/r/etcx.m1.part"));
  EXPECT_EQ(chunk_bitmap_path_for("/r", std::string(64, 'f'), "m-1"), fs::path("/r/" + std::string(64, 'f') + ".m-1.chunks.bin"));
  EXPECT_EQ(legacy_part_file_path("/r", "../../etc/x"), fs::path("/r/etcx.part"));
}

TEST(ReceiveNames, SanitizeFileName) {
  // Some literals are split after a hex escape because a following letter such as b is itself a
  // hex digit and would be absorbed into the escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a:b?.txt", "a_b_.txt"},
      {"report. . .", "report"},
      {"   ", "file"},
      {"", "file"},
      {"con.txt", "_con.txt"},
      {"LPT9", "_LPT9"},
      {"com0.txt", "com0.txt"},
      {"console.txt", "console.txt"},
      {"nul.tar.gz", "nul.tar.gz"},
      {"a\tb", "a_b"},
      {"../../x", ".._.._x"},
      {"..", "file"},
      {"a\xC2\x85"
       "b",
       "a_b"},  // U+0085 is a C1 control
      {"dir\\evil", "dir_evil"},
      {"\xE4\xBD\xA0\xE5\xA5\xBD.txt", "\xE4\xBD\xA0\xE5\xA5\xBD.txt"},
      // Direction controls would show the name in another order: "photo" U+202E "gpj.exe"
      // reads as "photoexe.jpg".
      {"photo\xE2\x80\xAEgpj.exe", "photo_gpj.exe"},
      {"\xE2\x80\x8E\xE2\x80\x8F"
       "a\xE2\x80\xAA\xE2\x80\xAD"
       "b\xE2\x81\xA6\xE2\x81\xA9.txt",
       "__a__b__.txt"},
      {"\xE2\x81\xA7", "_"},
      {"\xE2\x80\x8D\xE2\x80\xAF.txt", "\xE2\x80\x8D\xE2\x80\xAF.txt"},  // a joiner and a narrow space stay
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_file_name(in), out) << in;
}

TEST(ReceiveNames, OverLongNamesAreShortenedOnCharacterBoundaries) {
  std::string stem;
  for (int i = 0; i < 200; ++i) stem += "\xE4\xBD\xA0";  // 600 bytes of a three-byte character
  const std::string name = sanitize_file_name(stem + ".jpeg");
  // The 12 bytes held back leave room for a number: " (1)" takes four.
  EXPECT_LE(name.size(), kMaxFileNameBytes - 12);
  EXPECT_EQ(name.substr(name.size() - 5), ".jpeg");
  // Without the five bytes of ".jpeg", the stem must be a multiple of three bytes, or a character
  // was cut in half.
  EXPECT_EQ((name.size() - 5) % 3, 0u);
}

TEST_F(ReceiveFilesTest, UniqueDownloadPathNumbersTakenNames) {
  EXPECT_EQ(unique_download_path(dir_, "photo.jpg"), dir_ / "photo.jpg");
  write(dir_ / "photo.jpg", "x");
  EXPECT_EQ(unique_download_path(dir_, "photo.jpg"), dir_ / "photo (1).jpg");
  write(dir_ / "photo (1).jpg", "x");
  EXPECT_EQ(unique_download_path(dir_, "photo.jpg"), dir_ / "photo (2).jpg");
  // The number goes before the last extension only, and a leading dot does not start an extension.
  for (auto [name, numbered] : std::vector<std::pair<std::string, std::string>>{
           {"README", "README (1)"}, {".bashrc", ".bashrc (1)"}, {"a.tar.gz", "a.tar (1).gz"}}) {
    write(dir_ / name, "x");
    EXPECT_EQ(unique_download_path(dir_, name), dir_ / numbered);
  }
  // A dangling link still takes its name.
  fs::create_symlink(dir_ / "nowhere", dir_ / "link.txt");
  // fs::exists follows links and reports false here, so a check resting on it alone would return
  // the taken name.
  EXPECT_EQ(unique_download_path(dir_, "link.txt"), dir_ / "link (1).txt");
  // A long name that is taken still yields a numbered form the file system accepts.
  const std::string long_name = std::string(250, 'n') + ".txt";
  write(dir_ / sanitize_file_name(long_name), "x");
  const auto numbered = unique_download_path(dir_, long_name);
  EXPECT_LE(numbered.filename().string().size(), kMaxFileNameBytes);
  write(numbered, "y");
  EXPECT_TRUE(fs::exists(numbered));
}

TEST_F(ReceiveFilesTest, BitmapMarksResetsAndKeepsBitsOnReopen) {
  // Nothing here creates "sub", so opening the bitmap must create the parent directory.
  const auto path = dir_ / "sub" / "x.chunks.bin";
  auto bitmap = open_chunk_bitmap(path, 12);
  ASSERT_TRUE(bitmap) << bitmap.error().text;
  EXPECT_EQ(fs::file_size(path), 2u);
  // Chunk i is bit i % 8 of byte i / 8, lowest bit first: 0 and 3 give 0x01 + 0x08 = 0x09, and 9
  // gives 0x02 in the second byte. The repeated 9 checks that marking twice does not toggle the
  // bit.
  for (std::uint64_t i : {0, 3, 9, 9}) ASSERT_TRUE(mark_chunk_received(**bitmap, i));
  EXPECT_EQ(read(path), std::string("\x09\x02", 2));
  EXPECT_EQ(*read_chunk_bitmap(path, 12), (std::vector<std::uint64_t>{0, 3, 9}));
  EXPECT_EQ(*read_chunk_bitmap(path, 9), (std::vector<std::uint64_t>{0, 3}));  // bits past the total are ignored
  bitmap->reset();
  auto reopened = open_chunk_bitmap(path, 12);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(read(path), std::string("\x09\x02", 2));
  // Thirty chunks need four bytes; growing the file keeps the old bits and adds zeros, whereas
  // init_chunk_bitmap below clears them all.
  auto longer = open_chunk_bitmap(path, 30);
  EXPECT_EQ(read(path), std::string("\x09\x02\x00\x00", 4));
  ASSERT_TRUE(init_chunk_bitmap(**longer, 30));
  EXPECT_EQ(read(path), std::string(4, '\0'));
  (*longer)->poison();
  EXPECT_EQ(mark_chunk_received(**longer, 1).error().text, "Bitmap file lock poisoned");
  EXPECT_EQ(init_chunk_bitmap(**longer, 30).error().text, "Bitmap file lock poisoned");
  // The refused calls must also leave the file untouched.
  EXPECT_EQ(read(path), std::string(4, '\0'));
  EXPECT_TRUE(read_chunk_bitmap(dir_ / "missing.bin", 5)->empty());
  auto zero = open_chunk_bitmap(dir_ / "zero.bin", 0);
  ASSERT_TRUE(zero);
  EXPECT_EQ(fs::file_size(dir_ / "zero.bin"), 0u);
}

TEST_F(ReceiveFilesTest, ConcurrentMarksOfOneByteLoseNoBit) {
  const auto path = dir_ / "c.chunks.bin";
  auto bitmap = open_chunk_bitmap(path, 64);
  ASSERT_TRUE(bitmap);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Thread t marks t, t + 8, t + 16 and so on, so all eight threads update every byte, each
      // with its own bit. An unlocked read-modify-write could drop a neighbour's bit and leave
      // fewer than 64.
      for (int i = t; i < 64; i += 8) ASSERT_TRUE(mark_chunk_received(**bitmap, static_cast<std::uint64_t>(i)));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(read_chunk_bitmap(path, 64)->size(), 64u);
}

TEST_F(ReceiveFilesTest, PartFileKeepsBytesAndWritesAtOffsets) {
  const auto path = dir_ / "f.part";
  {
    auto part = open_part_file(path, 10);
    ASSERT_TRUE(part);
    ASSERT_TRUE(write_chunk_at(**part, "abc", 4));
    // An empty chunk succeeds even past the end and must not extend the file, which stays at 10
    // bytes.
    ASSERT_TRUE(write_chunk_at(**part, "", 100));
  }
  // The explicit length is needed because the literal would otherwise end at its first zero byte.
  EXPECT_EQ(read(path), std::string("\0\0\0\0abc\0\0\0", 10));
  {
    auto again = open_part_file(path, 10);
    ASSERT_TRUE(again);
  }
  EXPECT_EQ(read(path), std::string("\0\0\0\0abc\0\0\0", 10));
  // A smaller size cuts the file: of "abc" at offsets 4 to 6, only the "a" survives.
  ASSERT_TRUE(open_part_file(path, 5));
  EXPECT_EQ(read(path), std::string("\0\0\0\0a", 5));
  // Unlike the bitmap, a part file does not get missing parent directories created for it.
  EXPECT_FALSE(open_part_file(dir_ / "no" / "such" / "x.part", 1));
}

TEST_F(ReceiveFilesTest, ChunkListConversion) {
  const auto bitmap = dir_ / "m.chunks.bin";
  const auto list = dir_ / "m.chunks.json";
  write(list, " [0,3,9,3] \n");
  // With 9 chunks the valid indices are 0 to 8, so 9 is dropped and the second 3 changes nothing.
  // The source list is kept.
  ASSERT_TRUE(migrate_chunk_list(bitmap, list, 9));
  EXPECT_EQ(read(bitmap), std::string("\x09\x00", 2));
  EXPECT_TRUE(fs::exists(list));
  // An existing bitmap is never overwritten.
  write(list, "[1]");
  ASSERT_TRUE(migrate_chunk_list(bitmap, list, 9));
  EXPECT_EQ(read(bitmap), std::string("\x09\x00", 2));
  fs::remove(bitmap);
  // Unusable or empty lists count as success but create no bitmap. One negative or fractional
  // entry discards the whole list, unlike an index that is merely too large.
  for (const char* text : {"[]", "{\"a\":1}", "[1,-2]", "[1.5]", "nonsense", "[1] x"}) {
    write(list, text);
    ASSERT_TRUE(migrate_chunk_list(bitmap, list, 9)) << text;
    EXPECT_FALSE(fs::exists(bitmap)) << text;
  }
  fs::remove(list);
  EXPECT_TRUE(migrate_chunk_list(bitmap, list, 9));
  EXPECT_FALSE(fs::exists(bitmap));
  // The byte 0xFF never occurs in valid UTF-8; this is reported as an error rather than skipped
  // like the malformed texts above.
  write(list, "[\xff]");
  EXPECT_FALSE(migrate_chunk_list(bitmap, list, 9));
}

TEST_F(ReceiveFilesTest, MovesNeverReplaceExistingFiles) {
  write(dir_ / "in.part", "new");
  write(dir_ / "a.txt", "old");
  auto moved = move_to_free_name(dir_ / "in.part", dir_, "a.txt");
  ASSERT_TRUE(moved) << moved.error().text;
  EXPECT_EQ(*moved, dir_ / "a (1).txt");
  EXPECT_EQ(read(dir_ / "a.txt"), "old");
  EXPECT_EQ(read(*moved), "new");
  EXPECT_FALSE(fs::exists(dir_ / "in.part"));
  write(dir_ / "b", "1");
  write(dir_ / "c", "2");
  // A plain POSIX rename would silently replace the target, so the refusal and the surviving
  // content are both checked.
  EXPECT_FALSE(rename_no_replace(dir_ / "b", dir_ / "c"));
  EXPECT_EQ(read(dir_ / "c"), "2");

  fs::create_directories(dir_ / "gallery");
  write(dir_ / "gallery" / "a.txt", "other");
  auto copied = copy_to_free_name(*moved, dir_ / "gallery", "a.txt");
  ASSERT_TRUE(copied) << copied.error().text;
  EXPECT_EQ(*copied, dir_ / "gallery" / "a (1).txt");
  EXPECT_EQ(read(*copied), "new");
  // Exactly two entries means that the copy left no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "gallery"), fs::directory_iterator()), 2);
  EXPECT_TRUE(sync_directory(dir_));
  EXPECT_FALSE(sync_directory(dir_ / "missing"));
}

}  // namespace
}  // namespace skiff
