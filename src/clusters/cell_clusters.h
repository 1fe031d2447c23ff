// The cell cluster table: which cluster each cell of the cluster file is in.
#ifndef CLUSTSPLIT_CLUSTERS_CELL_CLUSTERS_H_
#define CLUSTSPLIT_CLUSTERS_CELL_CLUSTERS_H_

#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>

#include "platform/platform.h"

// Cell name (bytes compared exactly) to cluster number.
using CellClusterMap = std::unordered_map<std::string, int64_t>;

// An inclusive range of cluster numbers: the clusters the whole run splits,
// of which a pass serves some.
struct ClusterRange {
  int64_t first;
  int64_t last;
  bool contains(int64_t cluster) const { return cluster >= first && cluster <= last; }
};

constexpr ClusterRange kEveryCluster = {std::numeric_limits<int64_t>::min(),
                                        std::numeric_limits<int64_t>::max()};

// Lines of an input that were passed over: how many, and the first (1-based).
struct LineTally {
  uint64_t firstLine = 0;
  uint64_t count = 0;
  void add(uint64_t line) {
    if (count++ == 0) firstLine = line;
  }
};

struct CellClusterFile {
  CellClusterMap cellclustmaps;
  LineTally linesWithoutSpace;  // skipped: they have no cluster field
  std::string readError;        // why reading stopped early, if it did
};

// Reads "cell cluster" lines, split at single spaces: the first field is the
// cell name, the second its cluster number by the decimal integer rule, later
// fields are ignored. A later line for the same cell wins. Only cells whose
// cluster is in |kept| stay in the table: no other cell can ever be
// selected, and a run of a few clusters then holds a few clusters' cells.
// |clustfile| may be none, which gives an empty table; it is left open.
CellClusterFile readCellClusters(platform::File clustfile, ClusterRange kept = kEveryCluster);

#endif  // CLUSTSPLIT_CLUSTERS_CELL_CLUSTERS_H_
