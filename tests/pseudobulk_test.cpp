// The sums of the pseudobulk table: which texts are numbers and whole, how
// sums of whole and other values are kept and printed, and the table made
// from clusters' texts cut anywhere, with the first fault it finds.
#include "output/pseudobulk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "text_sink.h"

namespace {

// Checks the table from the bottom up. readValueNumber parses one text, GeneSum adds parsed values
// in order, and a PseudobulkTable takes whole cluster texts through one sink per column. sumOf
// gives the reference that the table's own rows are measured against. tableOf writes and closes
// every column's sink before the table is asked for its fault or written out.
TEST(Pseudobulk, ReadsValuesAsStrtodDoes) {
  struct {
    const char* text;
    bool number;
    bool whole;
  } cases[] = {
      {"3", true, true},     {"-2", true, true},         {"+7", true, true},
      {"3.0", true, true},   {"3.", true, true},         {"0e3", true, true},
      {"1e3", true, true},   {"-0", true, true},         {"0x10", true, true},
      {" 4", true, true},    {"2.5", true, false},       {".5", true, false},
      {"1e-3", true, false}, {"NaN", true, false},       {"nan", true, false},
      {"Inf", true, false},  {"-infinity", true, false}, {"0x1.8p0", true, false},
      {"NA", false, false},  {"", false, false},         {"-", false, false},
      {"3 ", false, false},  {"1e", false, false},       {"3.0x", false, false},
      {"+-3", false, false}, {"0x", false, false},       {"1,5", false, false},
  };
  // Wholeness belongs to the value, so "1e3" and "0x10" are whole. A leading space passes as
  // strtod skips it, while anything left over after the number, even a space, makes the text no
  // number.
  for (const auto& c : cases) {
    const ValueNumber v = readValueNumber(c.text);
    EXPECT_EQ(v.isNumber, c.number) << c.text;
    EXPECT_EQ(v.isWhole, c.whole) << c.text;
  }
  EXPECT_EQ(readValueNumber("0x10").whole, 16);
  // The lowest int64_t still fits; 9223372036854775808 is one more than the highest and is flagged
  // too large.
  EXPECT_EQ(readValueNumber("-9223372036854775808").whole, INT64_MIN);
  EXPECT_TRUE(readValueNumber("9223372036854775808").wholeTooLarge);
  EXPECT_TRUE(readValueNumber("1e30").wholeTooLarge);
  // Past double's range strtod gives an infinity of the right sign, and a value too small for it
  // becomes 0; all three still count as read.
  EXPECT_EQ(readValueNumber("1e400").value, HUGE_VAL);
  EXPECT_EQ(readValueNumber("-1e400").value, -HUGE_VAL);
  EXPECT_EQ(readValueNumber("1e-400").value, 0.0);
}

std::string sumOf(const std::vector<const char*>& values, bool* failed = nullptr) {
  GeneSum sum;
  for (const char* v : values) sum.add(readValueNumber(v));
  if (failed != nullptr) *failed = sum.failed();
  return sum.text();
}

TEST(Pseudobulk, SumsWholeValuesExactlyAndOthersInDoublesInOrder) {
  // 9007199254740993 is 2^53 + 1, which no double holds, so that sum must be made in integers.
  // Near 1e16 doubles lie 2 apart, so adding 0.5 changes nothing; once -1e16 and 1e16 have
  // cancelled, the two halves do add up to 1.
  struct {
    std::vector<const char*> values;
    std::string sum;
  } cases[] = {
      {{}, "0"},
      {{"3", "4"}, "7"},
      {{"3.0", "1e1", "-2"}, "11"},
      // Exact beyond double's 53 bits.
      {{"9007199254740993", "1"}, "9007199254740994"},
      {{"9223372036854775807", "-1", "1"}, "9223372036854775807"},
      {{"0.1", "0.2"}, "0.30000000000000004"},
      {{"1", "0.5"}, "1.5"},
      {{"2.5", "2.5"}, "5"},
      // In cell order: the large value first swallows the small ones.
      {{"1e16", "0.5", "0.5", "-1e16"}, "0"},
      {{"-1e16", "1e16", "0.5", "0.5"}, "1"},
      {{"1", "NaN"}, "NaN"},
      {{"Inf", "3"}, "Inf"},
      {{"-inf", "1"}, "-Inf"},
      {{"inf", "-inf"}, "NaN"},
      {{"1e-300", "2e-300"}, "3e-300"},
      // Beyond 64 bits, but a value that is not whole makes it a double sum.
      {{"9223372036854775807", "1", "0.5"}, "9223372036854775808"},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of what is expected, so the check passes only if sumOf sets it.
    bool failed = true;
    EXPECT_EQ(sumOf(c.values, &failed), c.sum) << c.values.size();
    EXPECT_FALSE(failed) << c.sum;
  }
  // These hold whole values only, with a value or a sum outside 64 bits and no fraction to turn it
  // into a double sum. In the last, adding -1 does not rescue a value that was already too large.
  for (std::vector<const char*> values :
       {std::vector<const char*>{"9223372036854775807", "1"},
        std::vector<const char*>{"-9223372036854775808", "-1"}, std::vector<const char*>{"1e30"},
        std::vector<const char*>{"1e300", "1e300"},
        std::vector<const char*>{"99999999999999999999", "-1"}}) {
    bool failed = false;
    sumOf(values, &failed);
    EXPECT_TRUE(failed) << values[0];
  }
}

// Each cluster's text handed to its column in pieces of |piece| bytes.
PseudobulkTable tableOf(const std::vector<std::string>& texts, size_t piece) {
  std::vector<std::string> names;
  for (size_t k = 0; k < texts.size(); ++k) names.push_back("c" + std::to_string(k));
  PseudobulkTable table(names);
  for (size_t k = 0; k < texts.size(); ++k) {
    // Column k gets its text through a sink of its own, closed before the next one is made.
    std::unique_ptr<OutputSink> sink = table.sink(k);
    for (size_t at = 0; at < texts[k].size(); at += piece) {
      sink->write(texts[k].data() + at, std::min(piece, texts[k].size() - at));
    }
    std::string reason;
    EXPECT_TRUE(sink->close(&reason));
  }
  return table;
}

TEST(Pseudobulk, TableOfClusterTextsCutAnywhere) {
  const std::vector<std::string> texts = {
      "gene\tA\tB\t\nXkr4\t1\t2\t\nSox17\t0.5\t1e3\t\n",
      "gene\t\nXkr4\t\nSox17\t\n",  // a cluster without cells
      "gene\tC\t\nXkr4\t-4\t\nSox17\tNaN\t\n",
  };
  for (size_t piece : {1, 2, 3, 7, 1000}) {
    PseudobulkTable table = tableOf(texts, piece);
    EXPECT_FALSE(table.fault().found);
    std::string written;
    TextSink sink(&written);
    table.write(sink);
    // For Sox17, 0.5 + 1e3 gives 1000.5. The cluster without cells still has its column, with 0
    // for each gene, and a NaN stays in its own column.
    EXPECT_EQ(written, "gene\tc0\tc1\tc2\nXkr4\t3\t0\t-4\nSox17\t1000.5\t0\tNaN\n") << piece;
  }
}

// The sink reads a row's values on a quicker path than GeneSum::add, the
// rule: both give the same sums, whatever the values and their order.
TEST(Pseudobulk, RowsSumAsTheRuleDoes) {
  // 4611686018427387904 is 2^62, so two of them make 2^63, one past the highest int64_t; the 1.5
  // after them makes it a double sum and no fault. The 23-digit text is only 1, so a value's
  // length does not tell its size.
  const std::vector<std::vector<const char*>> rows = {
      {"0", "0", "0", "0", "0", "0", "0", "0", "0", "3"},
      {"0", "0", "0", "0", "12", "0", "0", "0", "0", "0", "0"},
      {"123456789012345678", "1", "-1", "+2", "002", "3.0", "0e3", "0x10"},
      {"0", "0", "0", "0", "0.1", "0", "0.2", "0", "0", "0", "0", "7"},
      {"1e16", "0", "0.5", "0", "0", "0", "0", "0.5", "-1e16"},
      {"9223372036854775807", "0", "0", "0", "0", "1", "0.5"},
      {"4611686018427387904", "4611686018427387904", "1.5"},
      {"-0.0", "-0", "0", "0", "0"},
      {"NaN", "0", "0", "0", "0", "1"},
      {"00000000000000000000001", "5", "-1e18"},
      {"1e15", "0.5", "-0.5"},
      {"2.5", "2.5"},
      {"1e3"},
  };
  for (const auto& row : rows) {
    std::string text = "gene";
    std::string line = "g\t";
    for (size_t k = 0; k < row.size(); ++k) {
      text += "\tc" + std::to_string(k);
      line += std::string(row[k]) + "\t";
    }
    // As the rows come from one thread, and condensed as on several.
    std::string rows = line + "\n" + line + "\n";
    // The line is there twice, so a sum carried over from the first row would show in the second.
    std::string condensed = rows;
    // condenseRows rewrites the rows in place and returns their new length, and the string is cut
    // to that. The temporary table lives until the end of this statement, longer than its sink is
    // used.
    condensed.resize(PseudobulkTable({"c0"}).sink(0)->condenseRows(condensed.data(), rows.size()));
    EXPECT_LE(condensed.size(), rows.size());
    for (const std::string& given : {rows, condensed}) {
      // Only the rows are condensed; the header goes in front of them as plain text in both
      // rounds.
      PseudobulkTable table = tableOf({text + "\t\n" + given}, 5);
      EXPECT_FALSE(table.fault().found) << line;
      std::string written;
      TextSink sink(&written);
      table.write(sink);
      const std::string sum = "g\t" + sumOf(row) + "\n";
      EXPECT_EQ(written, "gene\tc0\n" + sum + sum) << given;
    }
  }
}

// Column 0 has its faults in g2 and g3, but column 1's empty value under D is in g1, and the
// earlier row wins over the earlier column. In column 2 the highest int64_t and the 1 after it
// belong to different genes, so nothing overflows.
TEST(Pseudobulk, FirstFaultByRowThenColumn) {
  const std::vector<std::string> texts = {
      "gene\tA\tB\t\ng1\t1\t2\t\ng2\t1\tx\t\ng3\tNA\t1\t\n",
      "gene\tC\tD\t\ng1\t1\t\t\ng2\t1\t1\t\ng3\t1\t1\t\n",
      "gene\tE\t\ng1\t9223372036854775807\t\ng2\t1\t\ng3\t1\t\n",
  };
  SumFault fault = tableOf(texts, 5).fault();
  ASSERT_TRUE(fault.found);
  EXPECT_FALSE(fault.overflow);
  EXPECT_EQ(fault.column, 1u);
  EXPECT_EQ(fault.gene, "g1");
  EXPECT_EQ(fault.cell, "D");
  EXPECT_EQ(fault.value, "");

  // With the first cluster alone, the x in g2 comes before the NA in g3.
  fault = tableOf({texts[0]}, 3).fault();
  EXPECT_EQ(fault.gene, "g2");
  EXPECT_EQ(fault.cell, "B");
  EXPECT_EQ(fault.value, "x");

  // Rows with a fault are left for the sink to find.
  std::string rows = "g1\t1\tNA\t\ng2\t9223372036854775807\t1\t\n";
  // An unchanged length shows that nothing was condensed, for a value that is no number or for a
  // sum past 64 bits.
  EXPECT_EQ(PseudobulkTable({"c0"}).sink(0)->condenseRows(rows.data(), rows.size()), rows.size());

  // Every value here is a number, but g2 adds 1 to the highest int64_t, so the fault is the sum's
  // and is marked as overflow.
  fault = tableOf({"gene\tE\tF\t\ng1\t1\t1\t\ng2\t9223372036854775807\t1\t\n"}, 4).fault();
  ASSERT_TRUE(fault.found);
  EXPECT_TRUE(fault.overflow);
  EXPECT_EQ(fault.gene, "g2");
}

}  // namespace
