/*
 * Checks how decimal text is parsed into integers of three types. A helper folds each parse into
 * one string, the value or the name of its error, so that success and failure are compared by the
 * same assertion. One test runs a table of spellings with the default form; the other tries forms
 * that forbid the plus sign or limit the number of digits.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "util/decimal.h"

namespace skiff {
namespace {

// What parse_decimal answers, as one text: the value or the error's name.
template <class T>
std::string outcome(std::string_view text, DecimalForm form = {}) {
  // T appears in no parameter, so it can't be deduced and each caller has to name it.
  auto value = parse_decimal<T>(text, form);
  if (value) return std::to_string(*value);
  switch (value.error()) {
    case DecimalError::kEmpty: return "empty";
    case DecimalError::kInvalidDigit: return "invalid digit";
    case DecimalError::kOutOfRange: return "out of range";
  }
  // No expected text is "?", so an error value outside the three cases above fails the comparison.
  return "?";
}

TEST(Decimal, TakesOneSpellingWithinTheTypeAndNamesWhyNot) {
  struct Row {
    std::string text;
    std::string u16;
    std::string u64;
    std::string i64;
  };
  // A sign the type accepts, with nothing after it, counts as empty. The unsigned types don't
  // accept a minus, so "-" is an invalid digit for them and even "-0" is refused, while int64
  // reads that as 0.
  const std::vector<Row> rows = {
      {"0", "0", "0", "0"},
      {"007", "7", "7", "7"},
      {"+42", "42", "42", "42"},
      {"-42", "invalid digit", "invalid digit", "-42"},
      {"-0", "invalid digit", "invalid digit", "0"},
      {"", "empty", "empty", "empty"},
      {"+", "empty", "empty", "empty"},
      {"-", "invalid digit", "invalid digit", "empty"},
      {"++1", "invalid digit", "invalid digit", "invalid digit"},
      {" 1", "invalid digit", "invalid digit", "invalid digit"},
      {"1 ", "invalid digit", "invalid digit", "invalid digit"},
      {"0x10", "invalid digit", "invalid digit", "invalid digit"},
      {"1e3", "invalid digit", "invalid digit", "invalid digit"},
      {"65535", "65535", "65535", "65535"},
      {"65536", "out of range", "65536", "65536"},
      {"18446744073709551615", "out of range", "18446744073709551615", "out of range"},
      {"18446744073709551616", "out of range", "out of range", "out of range"},
      {"9223372036854775807", "out of range", "9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "invalid digit", "invalid digit", "-9223372036854775808"},
      {"-9223372036854775809", "invalid digit", "invalid digit", "out of range"},
      // Every digit is looked at before the range.
      {"99999999999999999999x", "invalid digit", "invalid digit", "invalid digit"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("'" + row.text + "'");
    EXPECT_EQ(outcome<std::uint16_t>(row.text), row.u16);
    EXPECT_EQ(outcome<std::uint64_t>(row.text), row.u64);
    EXPECT_EQ(outcome<std::int64_t>(row.text), row.i64);
  }
}

TEST(Decimal, AFormMayRefuseThePlusSignAndLongSpellings) {
  const DecimalForm bare{.plus_sign = false};
  EXPECT_EQ(outcome<std::uint64_t>("+1", bare), "invalid digit");
  EXPECT_EQ(outcome<std::uint64_t>("1", bare), "1");
  // Leading zeros count towards the limit and the sign does not: "+001024" has six digits and is
  // refused, "+01024" has five and gives 1024.
  const DecimalForm five{.max_digits = 5};
  EXPECT_EQ(outcome<std::uint16_t>("+001024", five), "out of range") << "six digits, though the value fits";
  EXPECT_EQ(outcome<std::uint16_t>("+01024", five), "1024");
  EXPECT_EQ(outcome<std::uint16_t>("+1024", five), "1024");
  // Five digits pass the length limit, but 99999 is above 65535, so the type's own range still
  // applies.
  EXPECT_EQ(outcome<std::uint16_t>("99999", five), "out of range");
}

}  // namespace
}  // namespace skiff
