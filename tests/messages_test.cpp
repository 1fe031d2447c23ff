// How messages show a field of an input: quoted as written, with control
// bytes made visible and long text cut short, never inside a character.
#include "console/messages.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Messages, QuotedFieldShowsTheBytesAsWritten) {
  struct {
    std::string field;
    std::string shown;
  } cases[] = {
      {"Bcell", "\"Bcell\""},
      {"", "\"\""},
      {"\"3\"", "\"\"3\"\""},  // R's quotes stay visible
      {"3\t", "\"3\\t\""},
      {"a\rb\x01", "\"a\\x0Db\\x01\""},
      {"细胞", "\"细胞\""},
      {std::string(70, 'x'), "\"" + std::string(60, 'x') + "...\""},
      // 59 bytes, then a three-byte character across the cut: it goes whole.
      {std::string(59, 'x') + "细胞", "\"" + std::string(59, 'x') + "...\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quotedField(c.field), c.shown) << c.field;
}

}  // namespace
