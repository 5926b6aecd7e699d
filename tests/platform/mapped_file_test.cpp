#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/mapped_file.h"
#include "support/temp_dir.h"

namespace skiff {
namespace {

struct Sum {
  unsigned long total = 0;
};

void add_bytes(void* context, const unsigned char* data, std::size_t size) {
  auto* sum = static_cast<Sum*>(context);
  for (std::size_t i = 0; i < size; ++i) sum->total += data[i];
}

// A file of `pages` pages of the byte 1, mapped whole; unmapped and closed at the end.
struct MappedPages {
  MappedPages(const std::filesystem::path& path, std::size_t pages) : length(pages * platform::mapping_granularity()) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::string bytes(length, '\1');
    if (fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
      data = platform::map_file_range(fd, 0, length);
    }
  }
  ~MappedPages() {
    platform::unmap_file_range(data, length);
    if (fd >= 0) ::close(fd);
  }
  MappedPages(const MappedPages&) = delete;
  MappedPages& operator=(const MappedPages&) = delete;

  bool cut_to_pages(std::size_t pages) const {
    return ::ftruncate(fd, static_cast<off_t>(pages * platform::mapping_granularity())) == 0;
  }
  Sum read(std::size_t from_page, std::size_t pages, bool* read_all) const {
    Sum sum;
    const std::size_t page = platform::mapping_granularity();
    *read_all = platform::read_mapped(data + from_page * page, pages * page, &add_bytes, &sum);
    return sum;
  }

  int fd = -1;
  std::size_t length;
  const unsigned char* data = nullptr;
};

class MappedFileTest : public test::TempDirTest {};

TEST_F(MappedFileTest, ReadsTheMappedBytes) {
  const std::size_t page = platform::mapping_granularity();
  MappedPages file(temp_ / "mapped.bin", 4);
  ASSERT_NE(file.data, nullptr);
  bool read_all = false;
  EXPECT_EQ(file.read(1, 2, &read_all).total, 2 * page);
  EXPECT_TRUE(read_all);
}

// A file cut short under its mapping raises a bus error on the pages past its new end: the read
// fails instead of ending the process, and a later read of what is left works.
TEST_F(MappedFileTest, FileCutShortUnderTheMappingFailsTheReadInsteadOfTheProcess) {
  const std::size_t page = platform::mapping_granularity();
  MappedPages file(temp_ / "mapped.bin", 4);
  ASSERT_NE(file.data, nullptr);
  ASSERT_TRUE(file.cut_to_pages(1));
  bool read_all = true;
  file.read(0, 4, &read_all);
  EXPECT_FALSE(read_all);
  EXPECT_EQ(file.read(0, 1, &read_all).total, page);
  EXPECT_TRUE(read_all);
}

// A bus error outside a guarded read is not taken: the process still ends.
TEST_F(MappedFileTest, BusErrorOutsideAGuardedReadStillEndsTheProcess) {
  const std::size_t page = platform::mapping_granularity();
  MappedPages file(temp_ / "mapped.bin", 2);
  ASSERT_NE(file.data, nullptr);
  bool read_all = false;
  file.read(0, 1, &read_all);  // the handler is in place
  ASSERT_TRUE(read_all);
  ASSERT_TRUE(file.cut_to_pages(1));
  const unsigned char* past_end = file.data + page;
  EXPECT_DEATH(
      {
        volatile unsigned char byte = *past_end;
        (void)byte;
      },
      "");
}

}  // namespace
}  // namespace skiff
