// The cluster file parser: fields split at single spaces, the later line
// winning, and lines that name no cluster.
#include "clusters/cell_clusters.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "test_files.h"

namespace {

CellClusterFile parse(const std::string& contents) {
  TempFile file(contents);
  platform::File handle = file.openForReading();
  CellClusterFile result = readCellClusters(handle);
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
    ASSERT_EQ(result.cellclustmaps.size(), 1u) << c.line;
    auto found = result.cellclustmaps.find(c.cell);
    ASSERT_NE(found, result.cellclustmaps.end()) << c.line;
    EXPECT_EQ(found->second, c.cluster) << c.line;
    EXPECT_EQ(result.linesWithoutSpace.count, 0u);
  }
}

TEST(CellClusters, LaterLineWinsAndNamesAreExact) {
  CellClusterFile result = parse("a 1\r\nA 2\r\n\r\na 3\na\xC3\xA9 4");
  EXPECT_EQ(result.cellclustmaps.size(), 3u);
  EXPECT_EQ(result.cellclustmaps.at("a"), 3);
  EXPECT_EQ(result.cellclustmaps.at("A"), 2);
  EXPECT_EQ(result.cellclustmaps.at("a\xC3\xA9"), 4);
}

TEST(CellClusters, LinesWithoutASpaceAreSkippedAndTallied) {
  // The first line is the header R's write.table puts in.
  CellClusterFile result = parse("x\ncellA 1\n\ncellB\t2\ncellC 3\n");
  EXPECT_EQ(result.cellclustmaps.size(), 2u);
  EXPECT_EQ(result.cellclustmaps.count("cellB\t2"), 0u);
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
  EXPECT_EQ(result.cellclustmaps, expected);
  EXPECT_EQ(result.linesWithoutSpace.count, 1u);
}

TEST(CellClusters, ClusterFieldsThatAreNotNumbersAreTallied) {
  CellClusterFile result = parse("a 1\nb Bcell\nc 2.0\nd\ne \"3\"\nf  4\ng -0\n");
  EXPECT_EQ(result.nonWholeClusters.count, 4u);  // Bcell, 2.0, "3" and the empty field
  EXPECT_EQ(result.nonWholeClusters.firstLine, 2u);
  EXPECT_EQ(result.firstNonWholeCluster, "Bcell");
  EXPECT_EQ(result.cellclustmaps.at("b"), 0);
  EXPECT_EQ(result.firstCell, "a");
  EXPECT_TRUE(result.hasCells);
}

TEST(CellClusters, SkippedLinesSayWhatTheyLookLike) {
  struct {
    std::string contents;
    bool holdSeparators;
    bool lookLikeRows;
  } cases[] = {
      {"x\ncellA 1\n", false, false},                   // R's header line
      {"cellA\t1\ncellB\t2\n", true, false},            // tab-separated
      {",leiden\ncellA,1\n", true, false},              // pandas' to_csv
      {"c1\tc2\tc3\tc4\nG\t1\t2\t3\t4\n", true, true},  // a matrix
  };
  for (const auto& c : cases) {
    CellClusterFile result = parse(c.contents);
    EXPECT_EQ(result.skippedHoldSeparators, c.holdSeparators) << c.contents;
    EXPECT_EQ(result.skippedLookLikeRows, c.lookLikeRows) << c.contents;
  }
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
  EXPECT_TRUE(parse("").cellclustmaps.empty());
  EXPECT_TRUE(parse("\n\r\n").cellclustmaps.empty());
  CellClusterFile absent = readCellClusters(platform::File{});
  EXPECT_TRUE(absent.cellclustmaps.empty());
  EXPECT_TRUE(absent.readError.empty());
}

}  // namespace
