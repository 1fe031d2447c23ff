// The types the cluster table, the matrix pass and the run share: the range
// of cluster numbers a run splits and the tally of input lines it reports on.
#ifndef CLUSTSPLIT_CLUSTERS_CLUSTER_TYPES_H_
#define CLUSTSPLIT_CLUSTERS_CLUSTER_TYPES_H_

#include <cstdint>
#include <limits>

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

#endif  // CLUSTSPLIT_CLUSTERS_CLUSTER_TYPES_H_
