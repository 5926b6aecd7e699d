/*
 * Pins down how a device type or name received as free text is normalised, and how a default name
 * is chosen. The tables pair an input with its expected result and print the input in brackets on
 * failure, so that stray blanks show. A type matches only as a whole, ASCII case aside, while a
 * name is trimmed first and then replaced if it is empty or "localhost".
 */
#include <gtest/gtest.h>

#include "models/detail/device_name.h"
#include "models/device_rules.h"

namespace skiff {
namespace {

TEST(DeviceRules, NormalizeType) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"android", "android"},  {"ANDROID", "android"},  {"AnDrOiD", "android"},
      {" android", "desktop"}, {"android ", "desktop"}, {"androidx", "desktop"},
      {"desktop", "desktop"},  {"", "desktop"},         {"\xEF\xBD\x81ndroid", "desktop"},  // full-width a
      {"ios", "desktop"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_device_type(in), out) << "[" << in << "]";
}

TEST(DeviceRules, NormalizeName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  My PC\t\n", "My PC"},
      {"My  PC", "My  PC"},
      {"LOCALHOST", "Skiffdrop Device"},
      {"  localhost  ", "Skiffdrop Device"},
      {"\xE3\x80\x80\xE3\x80\x80", "Skiffdrop Device"},  // U+3000 only
      {"\xC2\xA0name\xE2\x80\xAF", "name"},              // U+00A0 ... U+202F
      {"localhost1", "localhost1"},
      {"local host", "local host"},
      {"", "Skiffdrop Device"},
      {"\xE2\x80\x8Bname", "\xE2\x80\x8Bname"},  // U+200B is not white space
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_device_name(in), out) << "[" << in << "]";
}

TEST(DeviceRules, DefaultNameChoice) {
  using detail::choose_device_name;
  // Candidates are tried from left to right; one missing, or a first one that is blank or
  // "localhost", gives way to the next.
  EXPECT_EQ(choose_device_name("workstation", "Other", nullptr), "workstation");
  EXPECT_EQ(choose_device_name("localhost", "Named", nullptr), "Named");
  EXPECT_EQ(choose_device_name("  ", nullptr, "FromHostVar"), "FromHostVar");
  EXPECT_EQ(choose_device_name(std::nullopt, nullptr, nullptr), "Desktop Device");
  // A variable that is set but empty still ends the search, so "FromHostVar" is not reached and
  // normalising gives the fallback.
  EXPECT_EQ(choose_device_name("", "", "FromHostVar"), "Skiffdrop Device");
  EXPECT_EQ(choose_device_name("LocalHost", "localhost", nullptr), "Skiffdrop Device");
  EXPECT_EQ(choose_device_name(" padded ", nullptr, nullptr), "padded");
  // A variable that is not valid Unicode is passed over.
  EXPECT_EQ(choose_device_name(std::nullopt, "\xff", "Next"), "Next");
  EXPECT_FALSE(default_device_name().empty());
}

}  // namespace
}  // namespace skiff
