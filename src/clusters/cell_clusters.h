// The cell cluster table: which cluster each cell of the cluster file is in.
#ifndef CLUSTSPLIT_CLUSTERS_CELL_CLUSTERS_H_
#define CLUSTSPLIT_CLUSTERS_CELL_CLUSTERS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "clusters/cluster_types.h"
#include "input/input_format.h"
#include "platform/platform.h"

// Cell name (bytes compared exactly) to cluster number.
using CellClusterMap = std::unordered_map<std::string, int64_t>;

// The names of the cluster file's cells that the table leaves out, as 64-bit
// hashes: a few bytes a cell, enough to tell a matrix whose cells the file
// may name from one whose cells it surely does not.
struct OtherCellNames {
  std::vector<uint64_t> hashes;  // in file order; asked rarely, so never sorted
  // Those of |names| whose hash is among |hashes|.
  std::unordered_set<std::string_view> mayHold(const std::vector<std::string_view>& names) const;
};

struct CellClusterFile {
  CellClusterMap cellClusters;
  OtherCellNames otherCells;
  std::string firstCell;        // the name on the first line with a cluster field
  bool hasCells = false;        // some line has a cluster field
  LineTally linesWithoutSpace;  // skipped: they have no cluster field
  // The first skipped line that holds a tab or a comma (0 when none), the
  // first of them it holds and the line's start, enough to show.
  uint64_t firstSeparatedLine = 0;
  char separator = 0;
  std::string firstSeparated;
  bool skippedLookLikeRows = false;  // some skipped line holds many tabs
  bool namesQuoted = false;          // every cell's name is wrapped in double quotes
  LineTally nonWholeClusters;        // cluster fields that count as 0 without being numbers
  std::string firstNonWholeCluster;
  // Read by present number or by label: the clusters found, numbered 0..K-1
  // in the table, and what each is called (its number, or its label).
  std::vector<std::string> clusterNames;
  InputFormat format = InputFormat::text;  // a format not read gives no lines
  std::string readError;                   // why reading stopped early, if it did
};

// Whether |name| is wrapped in double quotes, as R's write.table writes
// names unless told quote = FALSE.
bool isQuotedName(std::string_view name);

// What the cluster field of a line is, and how the table numbers clusters.
enum class ClusterField {
  number,         // a cluster number, the table's number
  presentNumber,  // a number; the numbers present are numbered 0..K-1, ascending
  label,          // a label; the labels present are numbered 0..K-1 in byte order
};

// The label of a line whose text after the cell name's space is |rest|: all
// of it, without one pair of double quotes that enclose it (pandas quotes a
// label that holds a space), and then with each quote inside that pandas
// doubled ("CD4 ""T""") single again.
std::string clusterLabel(std::string_view rest);

// Reads "cell cluster" lines, split at single spaces: the first field is the
// cell name, the second its cluster number by the decimal integer rule, later
// fields are ignored; or, by label, the rest of the line is its label. A later
// line for the same cell wins. Only cells whose cluster number is in |kept|
// stay in the table: no other cell can ever be selected, and a run of a few
// clusters then holds a few clusters' cells. Read by present number or by
// label, every cell stays and |kept| is not looked at. |clustfile| may be
// none, which gives an empty table; it is left open.
CellClusterFile readCellClusters(platform::File clustfile, ClusterRange kept = kEveryCluster,
                                 ClusterField field = ClusterField::number);

// Whether the cluster file |clustfile|, read again from its start, names any
// of |names| exactly. |clustfile| is left open.
bool namesAnyOf(platform::File clustfile, const std::unordered_set<std::string_view>& names);

#endif  // CLUSTSPLIT_CLUSTERS_CELL_CLUSTERS_H_
