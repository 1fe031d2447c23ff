// A Matrix Market folder's values: what is a zero, a whole number, another
// number, or no number; and the files a folder is made of.
#include "output/mtx_folder.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ClassifyValue, AsStrtodReadsTheWholeText) {
  struct Case {
    const char* text;
    ValueKind kind;
    int64_t whole;
  };
  const Case cases[] = {
      {"0", ValueKind::zero, 0},           {"0.0", ValueKind::zero, 0},
      {"-0", ValueKind::zero, 0},          {"0e3", ValueKind::zero, 0},
      {"000", ValueKind::zero, 0},         {"3", ValueKind::whole, 3},
      {"-12", ValueKind::whole, -12},      {"3.0", ValueKind::whole, 3},
      {"1e2", ValueKind::whole, 100},      {"+7", ValueKind::whole, 7},
      {"0.5", ValueKind::fraction, 0},     {"-1.25e-3", ValueKind::fraction, 0},
      {"NaN", ValueKind::fraction, 0},     {"Inf", ValueKind::fraction, 0},
      {"1e300", ValueKind::fraction, 0},   {"NA", ValueKind::notNumber, 0},
      {"", ValueKind::notNumber, 0},       {"-", ValueKind::notNumber, 0},
      {"3x", ValueKind::notNumber, 0},     {"1 ", ValueKind::notNumber, 0},
      {"123456789012345678", ValueKind::whole, 123456789012345678},
  };
  for (const Case& c : cases) {
    int64_t whole = 0;
    EXPECT_EQ(classifyValue(c.text, &whole), c.kind) << '"' << c.text << '"';
    if (c.kind == ValueKind::whole) {
      EXPECT_EQ(whole, c.whole) << c.text;
    }
  }
}

}  // namespace
