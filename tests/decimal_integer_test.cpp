// The decimal integer rule as a table of texts and the numbers they give.
#include "input/decimal_integer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(DecimalInteger, Table) {
  struct {
    std::string text;
    int64_t value;
  } cases[] = {
      {"0", 0},
      {"7", 7},
      {"007", 7},
      {"+4", 4},
      {"-2", -2},
      {"-0", 0},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"abc", 0},
      {"3.5", 0},
      {" 3", 0},
      {"3 ", 0},
      {"3\t", 0},
      {"+-3", 0},
      {"--3", 0},
      {"0x10", 0},
      {"1e3", 0},
      {"\xEF\xBC\x93", 0},  // a full-width digit
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
      {"18446744073709551615", kMax},
      {"-18446744073709551615", kMin},
      {"00000000000000000000000000009223372036854775807", kMax},
      // Past the largest unsigned value the limit is final, whatever follows.
      {"18446744073709551616", kMax},
      {"18446744073709551616x", kMax},
      {"-18446744073709551616x", kMin},
      {"99999999999999999999999999", kMax},
      // Within the unsigned range, trailing junk still makes the text invalid.
      {"18446744073709551615x", 0},
      {"9223372036854775808x", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDecimalInteger(c.text), c.value) << c.text;
}

TEST(DecimalInteger, TellsNumbersFromTextThatCountsAsZero) {
  struct {
    std::string text;
    bool isNumber;
  } cases[] = {
      {"0", true},
      {"-000", true},
      {"+0", true},
      {"7", true},
      {"", false},
      {"-", false},
      {"Bcell", false},
      {"2.0", false},
      {"\"3\"", false},
      {"3\t", false},
      {"0x", false},
      {"18446744073709551615x", false},
      {"18446744073709551616x", true},  // the limit, whatever follows
  };
  for (const auto& c : cases) EXPECT_EQ(isDecimalInteger(c.text), c.isNumber) << c.text;
}

}  // namespace
