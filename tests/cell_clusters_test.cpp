// The cluster file parser: fields split at single spaces, the later line
// winning, and lines that name no cluster.
#include "clusters/cell_clusters.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "test_files.h"

namespace {

CellClusterFile parse(const std::string& contents, ClusterField field = ClusterField::number) {
  TempFile file(contents);
  platform::File handle = file.openForReading();
  CellClusterFile result = readCellClusters(handle, kEveryCluster, field);
  std::string ignored;
  platform::closeFile(&handle, &ignored);
  return result;
}

TEST(CellClusters, LinesAndTheMapsTheyGive) {
  struct {
    std::string line;
    std::string cell;
    int64_t cluster;
  } cases[] = {
      {"cellA 3", "cellA", 3},
      {"cellA 3 x", "cellA", 3},
      {"cellA -2", "cellA", -2},
      {"cellA +2", "cellA", 2},
      {"cellA x", "cellA", 0},
      {"cellA  3", "cellA", 0},  // two spaces: the cluster field is empty
      {" 3", "", 3},             // leading space: the empty name
      {" cellA 3", "", 0},
      {"cellA 3\r", "cellA", 3},  // CR LF files parse like LF files
      {"cellA 3 ", "cellA", 3},   // a trailing space only adds a field
      {"cellA 3\t", "cellA", 0},  // a tab is part of the field
      {"CellA 5", "CellA", 5},
  };
  for (const auto& c : cases) {
    CellClusterFile result = parse(c.line + "\n");
    ASSERT_EQ(result.cellClusters.size(), 1u) << c.line;
    auto found = result.cellClusters.find(c.cell);
    ASSERT_NE(found, result.cellClusters.end()) << c.line;
    EXPECT_EQ(found->second, c.cluster) << c.line;
    EXPECT_EQ(result.linesWithoutSpace.count, 0u);
  }
}

TEST(CellClusters, LaterLineWinsAndNamesAreExact) {
  CellClusterFile result = parse("a 1\r\nA 2\r\n\r\na 3\na\xC3\xA9 4");
  EXPECT_EQ(result.cellClusters.size(), 3u);
  EXPECT_EQ(result.cellClusters.at("a"), 3);
  EXPECT_EQ(result.cellClusters.at("A"), 2);
  EXPECT_EQ(result.cellClusters.at("a\xC3\xA9"), 4);
}

TEST(CellClusters, LinesWithoutASpaceAreSkippedAndTallied) {
  // The first line is the header R's write.table puts in.
  CellClusterFile result = parse("x\ncellA 1\n\ncellB\t2\ncellC 3\n");
  EXPECT_EQ(result.cellClusters.size(), 2u);
  EXPECT_EQ(result.cellClusters.count("cellB\t2"), 0u);
  EXPECT_EQ(result.linesWithoutSpace.count, 2u);
  EXPECT_EQ(result.linesWithoutSpace.firstLine, 1u);
}

TEST(CellClusters, KeepsOnlyCellsOfTheRangeAndTheLaterLineStillWins) {
  TempFile file("a 1\nb 5\nc 2\nc 9\nd 9\nd 2\ne\n");
  platform::File handle = file.openForReading();
  CellClusterFile result = readCellClusters(handle, {1, 2});
  std::string ignored;
  platform::closeFile(&handle, &ignored);
  CellClusterMap expected = {{"a", 1}, {"d", 2}};
  EXPECT_EQ(result.cellClusters, expected);
  EXPECT_EQ(result.linesWithoutSpace.count, 1u);
}

TEST(CellClusters, ClusterFieldsThatAreNotNumbersAreTallied) {
  CellClusterFile result = parse("a 1\nb Bcell\nc 2.0\nd\ne \"3\"\nf  4\ng -0\n");
  EXPECT_EQ(result.nonWholeClusters.count, 4u);  // Bcell, 2.0, "3" and the empty field
  EXPECT_EQ(result.nonWholeClusters.firstLine, 2u);
  EXPECT_EQ(result.firstNonWholeCluster, "Bcell");
  EXPECT_EQ(result.cellClusters.at("b"), 0);
  EXPECT_EQ(result.firstCell, "a");
  EXPECT_TRUE(result.hasCells);
}

TEST(CellClusters, SkippedLinesSayWhatTheyLookLike) {
  struct {
    std::string contents;
    uint64_t separatedLine;  // the first with a tab or a comma, 0 when none
    char separator;
    std::string separated;
    bool lookLikeRows;
  } cases[] = {
      {"x\ncellA 1\n", 0, 0, "", false},                                        // R's header line
      {"x\ncellA\t1\ncellB,2\n", 2, '\t', "cellA\t1", false},                   // tab-separated
      {",leiden\ncellA,1\n", 1, ',', ",leiden", false},                         // pandas' to_csv
      {"a b\nc1,c2\tc3\tc4\tc5\n", 2, ',', "c1,c2\tc3\tc4\tc5", true},          // a matrix
      {std::string(100, 'n') + "\t1\n", 1, '\t', std::string(64, 'n'), false},  // its start
  };
  for (const auto& c : cases) {
    CellClusterFile result = parse(c.contents);
    EXPECT_EQ(result.firstSeparatedLine, c.separatedLine) << c.contents;
    EXPECT_EQ(result.separator, c.separator) << c.contents;
    EXPECT_EQ(result.firstSeparated, c.separated) << c.contents;
    EXPECT_EQ(result.skippedLookLikeRows, c.lookLikeRows) << c.contents;
  }
}

TEST(CellClusters, TellsWhetherEveryNameIsQuoted) {
  EXPECT_TRUE(parse("\"x\"\n\"a-1\" 1\n\"b-1\" \"2\"\n").namesQuoted);  // R's quote = TRUE
  EXPECT_FALSE(parse("\"a-1\" 1\nb-1 2\n").namesQuoted);
  EXPECT_FALSE(parse("\" 1\n").namesQuoted);
  EXPECT_FALSE(parse("x\n").namesQuoted);  // no names at all
}

TEST(CellClusters, CellsOutsideTheRangeAreStillKnownByName) {
  TempFile file("a 1\nb 5\nc 2\nc 9\n");
  platform::File handle = file.openForReading();
  CellClusterFile result = readCellClusters(handle, {1, 2});
  std::unordered_set<std::string_view> held = {"b", "c"};
  EXPECT_EQ(result.otherCells.mayHold({"b", "d", "c", "b ", "a", "c"}), held);
  std::string ignored;
  platform::closeFile(&handle, &ignored);

  // Read again, the file tells exactly whether it names any of a few cells.
  for (const auto& [names, named] :
       {std::pair<std::unordered_set<std::string_view>, bool>{{"x", "b"}, true},
        {{"x", "b5", "B"}, false},
        {{}, false}}) {
    handle = file.openForReading();
    EXPECT_EQ(namesAnyOf(handle, names), named);
    platform::closeFile(&handle, &ignored);
  }
}

TEST(CellClusters, EmptyOrAbsentFileGivesAnEmptyTable) {
  EXPECT_TRUE(parse("").cellClusters.empty());
  EXPECT_TRUE(parse("\n\r\n").cellClusters.empty());
  CellClusterFile absent = readCellClusters(platform::File{});
  EXPECT_TRUE(absent.cellClusters.empty());
  EXPECT_TRUE(absent.readError.empty());
}

TEST(CellClusters, LabelIsTheRestOfTheLineUnquoted) {
  struct {
    std::string rest;
    std::string label;
  } cases[] = {
      {"B cell", "B cell"},                // write.table(..., quote = FALSE)
      {"\"B cell\"", "B cell"},            // pandas' to_csv(sep=" ") quotes it
      {"\"CD4 \"T\"\"", "CD4 \"T\""},      // one pair only
      {"\"CD4 \"\"T\"\"\"", "CD4 \"T\""},  // pandas doubles a quote inside
      {"\"a\"\"\"\"b\"", "a\"\"b"},
      {"\"\"", ""},
      {"\"", "\""},
      {"\"x", "\"x"},
      {"x\"", "x\""},
      {" x ", " x "},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clusterLabel(c.rest), c.label) << c.rest;
}

TEST(CellClusters, PresentNumbersAreNumberedInOrder) {
  // 7 is named by no cell in the end: the later line wins.
  CellClusterFile result =
      parse("x\na 5\nb -3\nc 5\nd 7\nd 12\ne x\nf 40\n", ClusterField::presentNumber);
  EXPECT_EQ(result.clusterNames, (std::vector<std::string>{"-3", "0", "5", "12", "40"}));
  EXPECT_EQ(result.cellClusters,
            (CellClusterMap{{"a", 2}, {"b", 0}, {"c", 2}, {"d", 3}, {"e", 1}, {"f", 4}}));
  EXPECT_EQ(result.nonWholeClusters.count, 1u);  // "x" counts as 0, as it always has
  EXPECT_EQ(result.linesWithoutSpace.count, 1u);
  EXPECT_TRUE(result.otherCells.hashes.empty());
}

TEST(CellClusters, LabelsAreNumberedInByteOrder) {
  CellClusterFile result =
      parse("a T cell\r\nb \"B cell\"\nc b cell\nd \xC3\xA9\ne B cell\nf 10\ng 9\nh gone\nh 9\n",
            ClusterField::label);
  EXPECT_EQ(result.clusterNames,
            (std::vector<std::string>{"10", "9", "B cell", "T cell", "b cell", "\xC3\xA9"}));
  EXPECT_EQ(result.cellClusters,
            (CellClusterMap{
                {"a", 3}, {"b", 2}, {"c", 4}, {"d", 5}, {"e", 2}, {"f", 0}, {"g", 1}, {"h", 1}}));
  EXPECT_EQ(result.nonWholeClusters.count, 0u);  // a label is never a number
}

}  // namespace
