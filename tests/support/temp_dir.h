#pragma once

// A sandbox folder for one test: created fresh and unique under the system's temporary folder,
// removed with everything in it when the object goes away.

#include <filesystem>
#include <string_view>

#include <gtest/gtest.h>

namespace skiff::test {

class TempDir {
 public:
  // The prefix only helps to recognise left-overs of a crashed run.
  explicit TempDir(std::string_view prefix = "skiff-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A fixture whose tests each get their own sandbox folder as temp_.
class TempDirTest : public ::testing::Test {
 protected:
  TempDir temp_;
};

}  // namespace skiff::test
