// clustsplit: splits a gene expression matrix by cell cluster.
//
//   clustsplit CLUSTERS MATRIX FIRST LAST
//
// The entry point, the command line and the run loop. For each cluster
// number from FIRST to LAST it writes N.txt, the matrix cut down to that
// cluster's cells, and prints the cluster's cell count. Consecutive clusters
// are served in batches: one pass over the matrix writes every file of the
// batch, with standard output exactly as if each cluster had its own pass.
#include <algorithm>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "clusters/cell_clusters.h"
#include "clusters/matrix_pass.h"
#include "clusters/output_file.h"
#include "input/decimal_integer.h"
#include "input/read_progress.h"
#include "platform/platform.h"

namespace {

constexpr char kUsage[] =
    "usage: clustsplit CLUSTERS MATRIX FIRST LAST\n"
    "  CLUSTERS  cluster file: one cell per line, its name, a space and its cluster number\n"
    "  MATRIX    expression matrix: tab-separated, a header line of cell names,\n"
    "            then one gene per line (its name, then one value per cell)\n"
    "  FIRST     first cluster number to split\n"
    "  LAST      last cluster number to split (inclusive)\n"
    "Writes FIRST.txt .. LAST.txt into the current directory, each the matrix cut down\n"
    "to that cluster's cells without MT- genes, and prints each cluster's cell count.\n";

// Total write buffer over the files of one batch, and the most one file gets.
constexpr size_t kBatchBufferBytes = 32 << 20;
constexpr size_t kMaxFileBufferBytes = 1 << 20;
constexpr size_t kMinFileBufferBytes = 32 << 10;
// Files the process keeps for itself: standard streams, both inputs, spare.
constexpr size_t kReservedFiles = 16;

struct Run {
  std::string clustPath;
  std::string matPath;
  CellClusterMap cellclustmaps;
  ClusterRange range;
  size_t maxBatch = 1;
  bool failed = false;  // something was reported: the exit status is 1
  LineTally shortRows;
  bool shortRowsCounted = false;
  uint64_t passes = 0;          // passes over the matrix so far
  bool matrixIsStream = false;  // the last pass found a pipe, not a file
  bool warnedOfStream = false;
};

void say(Run& run, const std::string& text) {
  if (!platform::writeStdout(text)) run.failed = true;
}

// A creation failure, if there is one, in the cluster's turn: a cluster put
// off to the next batch for want of handles has none to report yet.
void reportCreation(Run& run, const std::string& message) {
  if (message.empty()) return;
  say(run, message);
  run.failed = true;
}

void warn(const std::string& text) {
  platform::writeStderr("clustsplit: " + text + "\n");
}

std::string openFailureMessage(const std::string& path) {
  return "打开" + path + "错误";
}

std::string creationFailureMessage(const std::string& name, const std::string& reason) {
  return "创建错误 open " + name + ": " + reason + "\n";
}

std::string clusterFileName(int64_t cluster) {
  return std::to_string(cluster) + ".txt";
}

// An existing output path that is one of the inputs must not be emptied.
bool isInputFile(const Run& run, const std::string& name) {
  platform::FileIdentity output, input;
  if (!platform::identifyPath(name, &output)) return false;
  for (const std::string& path : {run.clustPath, run.matPath}) {
    if (platform::identifyPath(path, &input) && input == output) return true;
  }
  return false;
}

struct CreatedOutput {
  ClusterOutput output;
  std::string message;  // the creation failure, printed in the cluster's turn
  bool outOfHandles = false;
};

CreatedOutput createClusterOutput(Run& run, int64_t cluster, size_t bufferBytes) {
  CreatedOutput created;
  created.output.cluster = cluster;
  const std::string name = clusterFileName(cluster);
  if (isInputFile(run, name)) {
    created.message = creationFailureMessage(name, "would overwrite an input file");
    return created;
  }
  platform::File file;
  std::string reason;
  platform::CreateResult result = platform::createOrTruncate(name, &file, &reason);
  if (result == platform::CreateResult::created) {
    created.output.outputfile = OutputFile(file, bufferBytes);
    return created;
  }
  created.outOfHandles = result == platform::CreateResult::outOfHandles;
  created.message = creationFailureMessage(name, reason);
  return created;
}

void closeOutput(Run& run, ClusterOutput& out) {
  std::string reason;
  if (!out.outputfile.close(&reason)) {
    warn(clusterFileName(out.cluster) + ": write error: " + reason);
    run.failed = true;
  }
}

// How many clusters of the range come after |first|; the count of the whole
// 64-bit range itself would not fit.
uint64_t clustersAfter(const Run& run, int64_t first) {
  return static_cast<uint64_t>(run.range.last) - static_cast<uint64_t>(first);
}

// The clusters one batch from |first| serves at most.
size_t batchSize(const Run& run, int64_t first) {
  uint64_t after = clustersAfter(run, first);
  return after >= run.maxBatch ? run.maxBatch : static_cast<size_t>(after) + 1;
}

// "pass 2 of 3" when the range takes more than one pass, else nothing.
std::string passLabel(Run& run, int64_t first) {
  uint64_t pass = ++run.passes;
  uint64_t passes = pass + clustersAfter(run, first) / run.maxBatch;
  if (passes == 1) return "";
  return "pass " + std::to_string(pass) + " of " + std::to_string(passes);
}

// The files of a batch and the creation failures to print in their turn.
struct Batch {
  std::vector<ClusterOutput> outputs;
  std::vector<std::string> messages;
};

// Creates the files of clusters from first + 1 on, up to |wanted| in all, or
// fewer when the process runs out of file handles.
void createRestOfBatch(Run& run, Batch& batch, size_t wanted, size_t bufferBytes) {
  const int64_t first = batch.outputs.front().cluster;
  while (batch.outputs.size() < wanted) {
    int64_t cluster = first + static_cast<int64_t>(batch.outputs.size());
    CreatedOutput created = createClusterOutput(run, cluster, bufferBytes);
    if (created.outOfHandles) return;  // the cluster waits for the next batch
    batch.outputs.push_back(std::move(created.output));
    batch.messages.push_back(created.message);
  }
}

// How the gene rows are spread over threads. A test build of the program
// routes tiny blocks on a few threads, to show that the output is the same
// whatever the blocks and threads.
PassTuning passTuning() {
  PassTuning tuning = defaultPassTuning();
#ifdef CLUSTSPLIT_TEST_THREADS
  tuning.threads = CLUSTSPLIT_TEST_THREADS;
  tuning.blockBytes = CLUSTSPLIT_TEST_BLOCK_BYTES;
#endif
  return tuning;
}

// One pass over the open matrix for every file of the batch. Standard output
// gets, cluster by cluster, the creation failure and then the count line.
void passOverMatrix(Run& run, Batch& batch, platform::File matfile, int64_t first) {
  int64_t matrixSize = platform::fileSize(matfile);
  ReadProgress progress =
      startReadProgress(platform::stderrIsTerminal(), matrixSize, passLabel(run, first));
  MatrixPass pass = startMatrixPass(matfile, &progress);
  bool hasHeader = passHeader(pass, run.cellclustmaps, run.range, batch.outputs);
  for (size_t k = 0; k < batch.outputs.size(); ++k) {
    reportCreation(run, batch.messages[k]);
    const ClusterOutput& out = batch.outputs[k];
    if (hasHeader) say(run, countLine(out.cluster, out.outputindex.size()));
  }
  passGeneRows(pass, batch.outputs, passTuning());
  finishReadProgress(progress);
  if (!pass.matfileReader.error.empty()) {
    warn(run.matPath + ": " + pass.matfileReader.error);
    run.failed = true;
  }
  if (hasHeader && !run.shortRowsCounted) {
    run.shortRows = pass.shortRows;
    run.shortRowsCounted = true;
  }
  run.matrixIsStream = matrixSize < 0;
}

// A pipe yields its content once: later passes would find it empty.
void warnOfDrainedStream(Run& run, int64_t first) {
  if (!run.matrixIsStream || run.warnedOfStream) return;
  warn("warning: " + run.matPath + " is not a regular file and was read to its end; clusters" +
       " from " + std::to_string(first) + " on find it empty (give a file, compressed or not)");
  run.warnedOfStream = true;
  run.failed = true;
}

// Splits clusters from |first| on, as many as one pass serves, and returns
// how many it handled (at least one). The first cluster's file is created
// before the matrix is opened; when the matrix cannot be opened, only that
// cluster is handled, as a run of one pass per cluster would.
size_t splitBatch(Run& run, int64_t first) {
  const size_t wanted = batchSize(run, first);
  const size_t bufferBytes =
      std::clamp(kBatchBufferBytes / wanted, kMinFileBufferBytes, kMaxFileBufferBytes);
  warnOfDrainedStream(run, first);

  Batch batch;
  CreatedOutput created = createClusterOutput(run, first, bufferBytes);
  batch.outputs.push_back(std::move(created.output));
  batch.messages.push_back(created.message);

  platform::File matfile;
  std::string reason;
  if (platform::openForReading(run.matPath, &matfile, &reason)) {
    createRestOfBatch(run, batch, wanted, bufferBytes);
    passOverMatrix(run, batch, matfile, first);
    platform::closeFile(&matfile, &reason);
  } else {
    reportCreation(run, batch.messages[0]);
    say(run, openFailureMessage(run.matPath));
    run.failed = true;
  }
  for (ClusterOutput& out : batch.outputs) closeOutput(run, out);
  return batch.outputs.size();
}

void splitRange(Run& run) {
  if (run.range.first > run.range.last) return;
  int64_t first = run.range.first;
  for (;;) {
    size_t handled = splitBatch(run, first);
    if (handled > clustersAfter(run, first)) return;
    first = static_cast<int64_t>(static_cast<uint64_t>(first) + handled);
  }
}

void readClusterFile(Run& run) {
  platform::File clustfile;
  std::string reason;
  if (!platform::openForReading(run.clustPath, &clustfile, &reason)) {
    say(run, openFailureMessage(run.clustPath));
    run.failed = true;
  }
  CellClusterFile table = readCellClusters(clustfile, run.range);
  platform::closeFile(&clustfile, &reason);
  run.cellclustmaps = std::move(table.cellclustmaps);
  if (table.linesWithoutSpace.count > 0) {
    warn("warning: " + run.clustPath + ": skipped " +
         std::to_string(table.linesWithoutSpace.count) +
         " line(s) without a space (no cluster number), the first at line " +
         std::to_string(table.linesWithoutSpace.firstLine));
  }
  if (!table.readError.empty()) {
    warn(run.clustPath + ": " + table.readError);
    run.failed = true;
  }
}

void reportShortRows(Run& run) {
  if (run.shortRows.count == 0) return;
  warn("warning: " + run.matPath + ": " + std::to_string(run.shortRows.count) +
       " gene row(s) have fewer fields than the selected cells need, the first at line " +
       std::to_string(run.shortRows.firstLine) + "; their missing values were written empty");
  run.failed = true;
}

// The whole run; main() adds the last word on memory running out.
int runClustsplit(int argc, char** argv) {
  platform::reserveStandardStreams();
  platform::ignoreBrokenPipe();
  std::vector<std::string> args = platform::commandLineArguments(argc, argv);
  if (args.size() < 5) {
    platform::writeStdout("lack of arguements!\n");
    platform::writeStderr(kUsage);
    return 2;
  }
  Run run;
  run.clustPath = args[1];
  run.matPath = args[2];
  run.range = {parseDecimalInteger(args[3]), parseDecimalInteger(args[4])};
  readClusterFile(run);
  size_t openFiles = platform::raiseOpenFileLimit();
  run.maxBatch = std::clamp(openFiles > kReservedFiles ? openFiles - kReservedFiles : 1, size_t{1},
                            kBatchBufferBytes / kMinFileBufferBytes);
  splitRange(run);
  reportShortRows(run);
  return run.failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return runClustsplit(argc, argv);
  } catch (const std::bad_alloc&) {
    // Files still open are left as far as they were written.
    platform::writeStderr("clustsplit: out of memory\n");
    return 1;
  }
}
