// The run over the range of clusters: the cluster file read once, the
// matrix recognised (text, a Cell Ranger folder or an HDF5 file), then batches of
// consecutive clusters, each served by one pass over the matrix, with
// standard output exactly as if each cluster had a pass of its own; every
// warning and failure on the way, and the exit status.
#ifndef CLUSTSPLIT_RUN_SPLIT_RUN_H_
#define CLUSTSPLIT_RUN_SPLIT_RUN_H_

#include <string>

#include "clusters/matrix_pass.h"
#include "output/output_settings.h"
#include "sparse/hdf5_matrix.h"

// Which clusters a run splits: FIRST to LAST, every cluster number the
// cluster file holds (--all), or every label it holds (--labels).
enum class ClusterChoice { range, all, labels };

// What the command line asks for.
struct SplitRequest {
  std::string clustfilePath;
  std::string matfilePath;
  std::string firstText;  // FIRST and LAST as given, for a range
  std::string lastText;
  PassTuning tuning;    // how the gene rows are spread over threads
  Hdf5Choice inside;    // the matrix picked inside an HDF5 file
  uint64_t memory = 0;  // --memory: bytes a sparse matrix's kept values may take; 0: the default
  ClusterChoice clusters = ClusterChoice::range;
  OutputSettings output;
};

// Splits the range and returns the exit status: 1 when a failure was
// reported on the way, 0 otherwise.
int splitClusters(const SplitRequest& request);

#endif  // CLUSTSPLIT_RUN_SPLIT_RUN_H_
