// Tab splitting across the sixteen-byte blocks and the byte-wise tail.
#include "input/tab_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks the splitting of a line at its tabs, and the skipping of a number of tabs, against plain
// byte-by-byte answers. The splitting tests go through this helper, which turns start positions
// into texts. A field ends one byte before the next start, so one start beyond the last field is
// needed: "a\tb" gives 0, 2 and 4, the last being the line's size plus one.
std::vector<std::string> fieldsOf(const std::string& line, size_t maxFields) {
  std::vector<size_t> starts;
  size_t n = splitTabFields(line, maxFields, starts);
  std::vector<std::string> fields;
  for (size_t k = 0; k < n; ++k)
    fields.push_back(line.substr(starts[k], starts[k + 1] - 1 - starts[k]));
  return fields;
}

TEST(TabFields, SplitsAtEveryTab) {
  using V = std::vector<std::string>;
  EXPECT_EQ(fieldsOf("", 10), V({""}));
  EXPECT_EQ(fieldsOf("a", 10), V({"a"}));
  EXPECT_EQ(fieldsOf("\t", 10), V({"", ""}));
  EXPECT_EQ(fieldsOf("a\t\tb\t", 10), V({"a", "", "b", ""}));
  EXPECT_EQ(fieldsOf(" a b \t c ", 10), V({" a b ", " c "}));
}

TEST(TabFields, StopsAfterTheFieldsAskedFor) {
  using V = std::vector<std::string>;
  EXPECT_EQ(fieldsOf("a\tb\tc\td", 2), V({"a", "b"}));
  EXPECT_EQ(fieldsOf("a\tb\tc\td", 1), V({"a"}));
  EXPECT_EQ(fieldsOf("a\tb", 2), V({"a", "b"}));
}

TEST(TabFields, AgreesWithAPlainSplitOnLongLines) {
  // Field lengths that put tabs at every offset of a block and across blocks.
  std::string line;
  std::vector<std::string> expected;
  for (int k = 0; k < 200; ++k) {
    expected.push_back(std::string(k % 37, static_cast<char>('a' + k % 26)));
    line += expected.back();
    // No tab after the last field, as it would add an empty one.
    if (k + 1 < 200) line += '\t';
  }
  EXPECT_EQ(fieldsOf(line, 1000), expected);
  // 199 stops one field short of the end; at 200 the line's end closes the last field.
  for (size_t cap : {size_t{1}, size_t{17}, size_t{199}, size_t{200}}) {
    std::vector<std::string> prefix(expected.begin(), expected.begin() + cap);
    EXPECT_EQ(fieldsOf(line, cap), prefix) << cap;
  }
}

TEST(TabFields, SkippingTabsAgreesWithCountingThem) {
  std::vector<SkipTabs> skips = {skipTabs, fastestSkipTabs()};
  std::string line;
  for (int k = 0; k < 120; ++k) line += std::string(k % 41, 'x') + (k % 3 ? "\t" : "\t\t");
  line += "end";
  std::vector<size_t> afterTab;  // afterTab[n - 1]: the position after the nth tab
  for (size_t pos = 0; pos < line.size(); ++pos) {
    if (line[pos] == '\t') afterTab.push_back(pos + 1);
  }
  for (SkipTabs skip : skips) {
    for (size_t from : {size_t{0}, size_t{1}, size_t{37}}) {
      size_t before = 0;  // tabs before |from|
      while (before < afterTab.size() && afterTab[before] <= from) ++before;
      // Goes two beyond the number of tabs, so that even from 0 some skips run out of line.
      for (size_t n = 1; n <= afterTab.size() + 2; ++n) {
        // More than the line's 160 tabs, so a count left unset cannot match.
        size_t found = 999;
        size_t at = skip(line.data(), from, line.size(), n, &found);
        if (before + n <= afterTab.size()) {
          EXPECT_EQ(at, afterTab[before + n - 1]) << "from " << from << ", n " << n;
        } else {
          EXPECT_EQ(at, line.size() + 1);
          EXPECT_EQ(found, afterTab.size() - before) << "from " << from << ", n " << n;
        }
      }
    }
  }
}

}  // namespace
