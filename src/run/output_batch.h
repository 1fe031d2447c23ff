// The output files of a batch: consecutive clusters that one pass over the
// matrix serves. Creating them, as many as the process has handles for;
// never emptying an input, nor a file the batch already holds (through a
// link), which must wait for the next batch; and closing them.
#ifndef CLUSTSPLIT_RUN_OUTPUT_BATCH_H_
#define CLUSTSPLIT_RUN_OUTPUT_BATCH_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "clusters/matrix_pass.h"
#include "output/output_settings.h"
#include "output/pseudobulk.h"
#include "platform/platform.h"
#include "run/run_report.h"
#include "sparse/sparse_store.h"

// What every output of a run shares: the settings, the inputs that an
// output must never empty, and, when the clusters are those the cluster file
// holds, numbered 0..K-1, what each is called and its file's name.
struct OutputContext {
  OutputSettings settings;
  std::vector<std::string> inputPaths;
  std::vector<std::string> names;        // empty: a cluster is called by its number
  std::vector<std::string> fileNames;    // of each of |names|
  const SparseMatrix* sparse = nullptr;  // the matrix, when it is sparse
};

struct OutputBatch {
  std::vector<ClusterOutput> outputs;  // consecutive clusters, in order
  // Per output, the creation failure to print in its cluster's turn (empty
  // when it was created).
  std::vector<std::string> creationFailures;
  std::vector<platform::FileIdentity> files;  // of the outputs created
};

// What the cluster is called in its count line: its number, or its name
// in the context (a label, or the number the cluster file holds).
std::string clusterName(const OutputContext& context, int64_t cluster);

// What the cluster's output is named after: its name, made a file name.
std::string clusterFileName(const OutputContext& context, int64_t cluster);

// "3.txt", "out/3.tsv": the path of the cluster's output.
std::string clusterOutputPath(const OutputContext& context, int64_t cluster);

// A batch of the one cluster |first|, whose file is created (or its creation
// failure kept) whatever the handles left.
OutputBatch startBatch(int64_t first, size_t bufferBytes, const OutputContext& context);

// A batch of the one cluster |first| that no pass fills, the matrix being
// unreadable: its file is created empty when there is none, and creation
// fails as for startBatch, but an existing file keeps what it holds.
OutputBatch startUnfilledBatch(int64_t first, const OutputContext& context);

// Creates the files of the clusters after the batch's last, up to |wanted|
// outputs in all; fewer when the process runs out of handles or a file is
// one of the batch's already.
void fillBatch(OutputBatch& batch, size_t wanted, size_t bufferBytes, const OutputContext& context);

// A batch of |count| clusters from |first| whose outputs are the columns
// of |table|, in order: no file is held open, so one pass serves them all.
OutputBatch startSumBatch(int64_t first, size_t count, PseudobulkTable& table);

// Writes |table|, filled and its sinks closed, to its file, unless a value
// was no number or a sum too large: that is a failure, and no file is made.
void writeSumTable(const PseudobulkTable& table, const OutputContext& context,
                   const std::string& matrixPath, RunReport& report);

// Writes out and closes every file of the batch, on up to |threads| threads;
// a write error is a failure, said in the batch's order.
void closeBatch(OutputBatch& batch, const OutputContext& context, RunReport& report,
                size_t threads = 1);

#endif  // CLUSTSPLIT_RUN_OUTPUT_BATCH_H_
