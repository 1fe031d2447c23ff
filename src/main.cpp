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
#include <string_view>
#include <unordered_set>
#include <vector>

#include "clusters/cell_clusters.h"
#include "clusters/matrix_pass.h"
#include "clusters/output_file.h"
#include "input/cell_ranger.h"
#include "input/decimal_integer.h"
#include "console/read_progress.h"
#include "console/messages.h"
#include "platform/platform.h"

namespace {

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
  MatrixArgument matrix;  // a sparse matrix is loaded once and read from memory
  ClusterRange range;
  size_t maxBatch = 1;
  bool failed = false;  // something was reported: the exit status is 1
  LineTally shortRows;
  bool shortRowsCounted = false;
  uint64_t passes = 0;           // passes over the matrix so far
  bool matrixIsStream = false;   // the first pass found a pipe, not a file
  bool streamGaveBytes = false;  // and read something from it
  bool warnedOfStream = false;
  bool matrixOpenFailureExplained = false;
  bool matrixRefused = false;  // in a format clustsplit does not read
  bool stdoutFailureReported = false;
  // What the header of the matrix is checked against, once.
  bool clusterFileRead = false;
  OtherCellNames otherCells;
  std::string firstClusterCell;
  bool clusterFileHasCells = false;
  bool cellsChecked = false;
};

void warn(const std::string& text) {
  platform::writeStderr("clustsplit: " + text + "\n");
}

// A closed pipe is the reader's choice (head) and goes unmentioned; any
// other failure, such as a full disk, is said once.
void say(Run& run, const std::string& text) {
  platform::WriteFailure failure;
  if (platform::writeStdout(text, &failure)) return;
  run.failed = true;
  if (failure.closedPipe || run.stdoutFailureReported) return;
  warn(stdoutWriteError(failure.reason));
  run.stdoutFailureReported = true;
}

// A creation failure, if there is one, in the cluster's turn: a cluster put
// off to the next batch for want of handles has none to report yet.
void reportCreation(Run& run, const std::string& message) {
  if (message.empty()) return;
  say(run, message);
  run.failed = true;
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

// The files of a batch, the creation failures to print in their turn, and
// the identities of the files created.
struct Batch {
  std::vector<ClusterOutput> outputs;
  std::vector<std::string> messages;
  std::vector<platform::FileIdentity> files;
};

void addToBatch(Batch& batch, CreatedOutput created) {
  platform::FileIdentity file;
  if (created.output.outputfile.isOpen() &&
      platform::identifyPath(clusterFileName(created.output.cluster), &file)) {
    batch.files.push_back(file);
  }
  batch.outputs.push_back(std::move(created.output));
  batch.messages.push_back(std::move(created.message));
}

// Whether |name| is already a file of the batch, through a link. Each file
// must be written and closed before the next cluster empties it again, as if
// every cluster had a pass of its own.
bool isFileOfBatch(const Batch& batch, const std::string& name) {
  platform::FileIdentity file;
  return platform::identifyPath(name, &file) &&
         std::find(batch.files.begin(), batch.files.end(), file) != batch.files.end();
}

// Creates the files of clusters from first + 1 on, up to |wanted| in all, or
// fewer when the process runs out of file handles or a file is one of the
// batch's already: that cluster waits for the next batch.
void createRestOfBatch(Run& run, Batch& batch, size_t wanted, size_t bufferBytes) {
  const int64_t first = batch.outputs.front().cluster;
  while (batch.outputs.size() < wanted) {
    int64_t cluster = first + static_cast<int64_t>(batch.outputs.size());
    if (isFileOfBatch(batch, clusterFileName(cluster))) return;
    CreatedOutput created = createClusterOutput(run, cluster, bufferBytes);
    if (created.outOfHandles) return;
    addToBatch(batch, std::move(created));
  }
}

// A matrix in a format clustsplit does not read counts as one that cannot
// be opened: each cluster of the batch gets the open message, its file stays
// empty, and later batches do not read the matrix again.
bool refuseForeignMatrix(Run& run, const MatrixPass& pass, const Batch& batch) {
  if (isReadable(pass.matfileReader.source.format())) return false;
  if (!run.matrixRefused) warn(run.matPath + ": " + pass.matfileReader.error);
  run.matrixRefused = true;
  run.failed = true;
  for (const std::string& message : batch.messages) {
    reportCreation(run, message);
    say(run, openFailureMessage(run.matPath));
  }
  return true;
}

// Whether the cluster file names any of |candidates|, cells whose hash it
// holds: read again to make sure, unless it cannot be read twice (a pipe).
bool clusterFileNamesAny(const Run& run, const std::unordered_set<std::string_view>& candidates) {
  platform::File clustfile;
  std::string reason;
  if (!platform::openForReading(run.clustPath, &clustfile, &reason)) return true;
  bool named = platform::fileSize(clustfile) < 0 || namesAnyOf(clustfile, candidates);
  platform::closeFile(&clustfile, &reason);
  return named;
}

// A matrix none of whose cells the cluster file names gives nothing but
// empty clusters: quotes, suffixes, swapped or mismatched files. Said once.
void checkCellsNamed(Run& run, const MatrixPass& pass) {
  if (run.cellsChecked || !run.clusterFileRead || pass.tableHasHeaderCell) return;
  run.cellsChecked = true;
  std::vector<std::string_view> cells = headerCells(pass);
  if (cells.empty()) return;
  std::unordered_set<std::string_view> candidates = run.otherCells.mayHold(cells);
  if (!candidates.empty() && clusterFileNamesAny(run, candidates)) return;
  const bool commaSeparated =
      pass.header.find('\t') == std::string::npos && pass.header.find(',') != std::string::npos;
  warn(noCellNamedWarning(run.matPath, cells.front(), run.clustPath, run.clusterFileHasCells,
                          run.firstClusterCell, commaSeparated));
  run.failed = true;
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
  const SparseMatrix* sparse = run.matrix.sparse.get();
  int64_t matrixSize =
      sparse ? static_cast<int64_t>(sparse->denseBytes) : platform::fileSize(matfile);
  ReadProgress progress =
      startReadProgress(platform::stderrIsTerminal(), matrixSize, passLabel(run, first));
  MatrixPass pass =
      startMatrixPass(sparse ? denseText(*sparse, &progress) : ByteSource(matfile, &progress));
  bool hasHeader = passHeader(pass, run.cellclustmaps, run.range, batch.outputs);
  if (refuseForeignMatrix(run, pass, batch)) {
    finishReadProgress(progress);
    return;
  }
  if (hasHeader) checkCellsNamed(run, pass);
  std::string().swap(pass.header);  // the rows need only the selection
  // The progress line, drawn while the header was awaited, must not run into
  // what standard output prints on the same terminal.
  const bool sharedTerminal = platform::stdoutSharesStderrTerminal();
  if (sharedTerminal) hideReadProgress(progress);
  for (size_t k = 0; k < batch.outputs.size(); ++k) {
    reportCreation(run, batch.messages[k]);
    const ClusterOutput& out = batch.outputs[k];
    if (hasHeader) say(run, countLine(out.cluster, out.outputindex.size()));
  }
  if (sharedTerminal) showReadProgress(progress);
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
  if (matfile.isOpen() && run.passes == 1) {
    run.matrixIsStream = matrixSize < 0;
    run.streamGaveBytes = pass.matfileReader.bytesRead > 0;
  }
}

// A pipe yields its content once: later passes find it empty. One that gave
// nothing, such as /dev/null, has lost nothing.
void warnOfDrainedStream(Run& run, int64_t first) {
  if (!run.matrixIsStream || !run.streamGaveBytes || run.warnedOfStream) return;
  warn("warning: " + run.matPath + " is not a regular file and was read to its end; clusters" +
       " from " + std::to_string(first) + " on find it empty (give a file, compressed or not)");
  run.warnedOfStream = true;
  run.failed = true;
}

// Opens the matrix for a pass; the system's reason for a failure goes to
// standard error once a run, beside the open message of every cluster.
bool openMatrix(Run& run, platform::File* matfile) {
  if (run.matrixRefused) return false;
  std::string reason;
  if (platform::openForReading(run.matPath, matfile, &reason)) return true;
  if (!run.matrixOpenFailureExplained) warn(cannotOpen(run.matPath, reason));
  run.matrixOpenFailureExplained = true;
  return false;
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
  addToBatch(batch, createClusterOutput(run, first, bufferBytes));

  // A matrix that is not a regular file is opened once: opening a FIFO again
  // would wait for a writer that never comes. Later passes read nothing.
  platform::File matfile;
  std::string reason;
  if (run.matrix.form == MatrixForm::sparse ||
      (run.matrix.form == MatrixForm::denseText &&
       (run.matrixIsStream || openMatrix(run, &matfile)))) {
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

// What the lines skipped for want of a space suggest the user did instead.
SkippedLineHint skippedLineHint(const CellClusterFile& table) {
  if (table.skippedLookLikeRows) return SkippedLineHint::matrixRows;
  if (table.skippedHoldSeparators) return SkippedLineHint::otherSeparator;
  return SkippedLineHint::none;
}

void warnOfClusterFileLines(const Run& run, const CellClusterFile& table) {
  const LineTally& skipped = table.linesWithoutSpace;
  if (skipped.count > 0) {
    warn(skippedLinesWarning(run.clustPath, skipped.count, skipped.firstLine,
                             skippedLineHint(table)));
  }
  const LineTally& nonWhole = table.nonWholeClusters;
  if (nonWhole.count > 0) {
    warn(nonWholeClustersWarning(run.clustPath, nonWhole.count, nonWhole.firstLine,
                                 table.firstNonWholeCluster));
  }
}

void readClusterFile(Run& run) {
  platform::File clustfile;
  std::string reason;
  const bool opened = platform::openForReading(run.clustPath, &clustfile, &reason);
  if (!opened) {
    say(run, openFailureMessage(run.clustPath));
    warn(cannotOpen(run.clustPath, reason));
    run.failed = true;
  }
  CellClusterFile table = readCellClusters(clustfile, run.range);
  platform::closeFile(&clustfile, &reason);
  if (!isReadable(table.format)) {
    // As an input that cannot be opened: it gives no cells.
    say(run, openFailureMessage(run.clustPath));
    warn(run.clustPath + ": " + table.readError);
    run.failed = true;
    return;
  }
  run.cellclustmaps = std::move(table.cellclustmaps);
  run.clusterFileRead = opened;
  run.otherCells = std::move(table.otherCells);
  run.firstClusterCell = std::move(table.firstCell);
  run.clusterFileHasCells = table.hasCells;
  warnOfClusterFileLines(run, table);
  if (!table.readError.empty()) {
    warn(run.clustPath + ": " + table.readError);
    run.failed = true;
  }
}

// FIRST and LAST that count as 0 without being numbers, and a range that
// holds no cluster, are most likely not what was meant.
void warnOfRange(const Run& run, const std::string& first, const std::string& last) {
  const bool firstIsWhole = isDecimalInteger(first);
  const bool lastIsWhole = isDecimalInteger(last);
  if (!firstIsWhole || !lastIsWhole) {
    warn(rangeNotWholeWarning(first, firstIsWhole, last, lastIsWhole));
  }
  if (run.range.first > run.range.last) {
    warn(firstAboveLastWarning(run.range.first, run.range.last));
  }
}

// --help, -h or --version alone: the usage or the version on standard
// output. Returns whether |args| asked for one.
bool answerInfoRequest(const std::vector<std::string>& args, int* status) {
  if (args.size() != 2) return false;
  std::string text;
  if (args[1] == "--help" || args[1] == "-h") {
    text = kUsage;
  } else if (args[1] == "--version") {
    text = versionLine();
  } else {
    return false;
  }
  *status = platform::writeStdout(text) ? 0 : 1;
  return true;
}

// Finds out what the matrix argument is; a sparse matrix is loaded here, once,
// keeping only the cells the cell table holds.
void recogniseMatrix(Run& run) {
  run.matrix = readMatrixArgument(run.matPath, [&](std::string_view cell) {
    return run.cellclustmaps.count(std::string(cell)) > 0;
  });
  if (run.matrix.problem.empty()) return;
  warn(run.matrix.problem);
  run.failed = true;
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
  int status = 0;
  if (answerInfoRequest(args, &status)) return status;
  if (args.size() < 5) {
    platform::writeStdout("lack of arguements!\n");
    platform::writeStderr(kUsage);
    return 2;
  }
  Run run;
  run.clustPath = args[1];
  run.matPath = args[2];
  run.range = {parseDecimalInteger(args[3]), parseDecimalInteger(args[4])};
  warnOfRange(run, args[3], args[4]);
  readClusterFile(run);
  recogniseMatrix(run);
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
