// See split_run.h.
#include "run/split_run.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "clusters/cell_clusters.h"
#include "console/messages.h"
#include "console/read_progress.h"
#include "input/cell_ranger.h"
#include "input/decimal_integer.h"
#include "platform/platform.h"
#include "run/output_batch.h"
#include "run/run_report.h"
#include "run/run_types.h"

namespace {

// Total write buffer over the files of one batch, and the most one file gets.
constexpr size_t kBatchBufferBytes = 32 << 20;
constexpr size_t kMaxFileBufferBytes = 1 << 20;
constexpr size_t kMinFileBufferBytes = 32 << 10;
// Files the process keeps for itself: standard streams, both inputs, spare.
constexpr size_t kReservedFiles = 16;

// What the run learns of the matrix from one pass to the next.
struct MatrixState {
  MatrixArgument argument;  // a sparse matrix is loaded once and read from memory
  uint64_t passes = 0;      // passes over the matrix so far
  bool isStream = false;    // the first pass found a pipe, not a file
  bool streamGaveBytes = false;
  bool drainWarned = false;
  bool openFailureExplained = false;
  bool refused = false;  // in a format clustsplit does not read
  // Each pass finds the same damage or read error: it is said once.
  bool readErrorReported = false;
  LineTally shortRows;   // counted once, by the first pass with a header
  bool shortRowsCounted = false;
};

// The cluster file's cells, against which the matrix's header is checked
// once: a matrix none of whose cells it names gives only empty clusters.
struct CellNameCheck {
  bool clusterFileRead = false;
  OtherCellNames otherCells;  // the cells of clusters outside the range
  std::string firstCell;
  bool hasCells = false;
  bool done = false;
};

struct Run {
  Run(const SplitRequest& request, ClusterRange range) : request(request), range(range) {}

  const SplitRequest& request;
  ClusterRange range;
  CellClusterMap cellclustmaps;
  size_t maxBatch = 1;  // clusters one pass may serve
  RunReport report;
  MatrixState matrix;
  CellNameCheck cellNames;
};

const std::string& matfilePath(const Run& run) {
  return run.request.matfilePath;
}

const std::string& clustfilePath(const Run& run) {
  return run.request.clustfilePath;
}

std::vector<std::string> inputPaths(const Run& run) {
  return {clustfilePath(run), matfilePath(run)};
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

// "pass 2 of 3" when the range takes more than one pass, else nothing: the
// passes so far, this one included, and the full batches the clusters after
// this batch still need.
std::string passLabel(uint64_t pass, uint64_t clustersLeft, size_t maxBatch) {
  uint64_t passes = pass + clustersLeft / maxBatch + (clustersLeft % maxBatch != 0 ? 1 : 0);
  if (passes == 1) return "";
  return "pass " + std::to_string(pass) + " of " + std::to_string(passes);
}

// A matrix in a format clustsplit does not read counts as one that cannot
// be opened: each cluster of the batch gets the open message, its file stays
// empty, and later batches do not read the matrix again.
bool refuseForeignMatrix(Run& run, const MatrixPass& pass, const OutputBatch& batch) {
  if (isReadable(pass.format())) return false;
  if (!run.matrix.refused) run.report.fail(inputProblem(matfilePath(run), pass.readError()));
  run.matrix.refused = true;
  for (const std::string& failure : batch.creationFailures) {
    if (!failure.empty()) run.report.printFailure(failure);
    run.report.printFailure(openFailureMessage(matfilePath(run)));
  }
  return true;
}

// Whether the cluster file names any of |candidates|, cells whose hash it
// holds: read again to make sure, unless it cannot be read twice (a pipe).
bool clusterFileNamesAny(const Run& run, const std::unordered_set<std::string_view>& candidates) {
  platform::File clustfile;
  std::string reason;
  if (!platform::openForReading(clustfilePath(run), &clustfile, &reason)) return true;
  bool named = platform::fileSize(clustfile) < 0 || namesAnyOf(clustfile, candidates);
  platform::closeFile(&clustfile, &reason);
  return named;
}

// A matrix none of whose cells the cluster file names gives nothing but
// empty clusters: quotes, suffixes, swapped or mismatched files. Said once.
void checkCellsNamed(Run& run, const MatrixPass& pass) {
  CellNameCheck& check = run.cellNames;
  if (check.done || !check.clusterFileRead || pass.namesTableCell()) return;
  check.done = true;
  std::vector<std::string_view> cells = headerCells(pass);
  if (cells.empty()) return;
  std::unordered_set<std::string_view> candidates = check.otherCells.mayHold(cells);
  if (!candidates.empty() && clusterFileNamesAny(run, candidates)) return;
  const std::string_view header = pass.headerLine();
  const bool commaSeparated =
      header.find('\t') == std::string_view::npos && header.find(',') != std::string_view::npos;
  run.report.fail(noCellNamedWarning(matfilePath(run), cells.front(), clustfilePath(run),
                                     check.hasCells, check.firstCell, commaSeparated));
}

// Standard output for the batch's clusters, each in its turn: the creation
// failure, then the count line when the matrix has a header. The progress
// line, drawn while the header was awaited, must not run into it on a
// terminal they share.
void printBatchLines(Run& run, const OutputBatch& batch, bool hasHeader, ReadProgress& progress) {
  const bool sharedTerminal = platform::stdoutSharesStderrTerminal();
  if (sharedTerminal) hideReadProgress(progress);
  for (size_t k = 0; k < batch.outputs.size(); ++k) {
    if (!batch.creationFailures[k].empty()) run.report.printFailure(batch.creationFailures[k]);
    const ClusterOutput& out = batch.outputs[k];
    if (hasHeader) run.report.print(countLine(out.cluster, out.outputindex.size()));
  }
  if (sharedTerminal) showReadProgress(progress);
}

// One pass over the open matrix (or the sparse matrix's text) for every file
// of the batch.
void passOverMatrix(Run& run, OutputBatch& batch, platform::File matfile, std::string label) {
  const SparseMatrix* sparse = run.matrix.argument.sparse.get();
  int64_t matrixSize =
      sparse ? static_cast<int64_t>(sparse->denseBytes) : platform::fileSize(matfile);
  ReadProgress progress =
      startReadProgress(platform::stderrIsTerminal(), matrixSize, std::move(label));
  MatrixPass pass =
      startMatrixPass(sparse ? denseText(*sparse, &progress) : ByteSource(matfile, &progress));
  bool hasHeader = passHeader(pass, run.cellclustmaps, run.range, batch.outputs);
  if (refuseForeignMatrix(run, pass, batch)) {
    finishReadProgress(progress);
    return;
  }
  if (hasHeader) checkCellsNamed(run, pass);
  pass.dropHeader();  // the rows need only the selection
  printBatchLines(run, batch, hasHeader, progress);
  passGeneRows(pass, batch.outputs, run.request.tuning);
  finishReadProgress(progress);
  if (!pass.readError().empty() && !run.matrix.readErrorReported) {
    run.report.fail(inputProblem(matfilePath(run), pass.readError()));
    run.matrix.readErrorReported = true;
  }
  if (hasHeader && !run.matrix.shortRowsCounted) {
    run.matrix.shortRows = pass.shortRowTally();
    run.matrix.shortRowsCounted = true;
  }
  if (matfile.isOpen() && run.matrix.passes == 1) {
    run.matrix.isStream = matrixSize < 0;
    run.matrix.streamGaveBytes = pass.bytesRead() > 0;
  }
}

// A pipe yields its content once: later passes find it empty. One that gave
// nothing, such as /dev/null, has lost nothing.
void warnOfDrainedStream(Run& run, int64_t first) {
  MatrixState& matrix = run.matrix;
  if (!matrix.isStream || !matrix.streamGaveBytes || matrix.drainWarned) return;
  run.report.fail(drainedStreamWarning(matfilePath(run), first));
  matrix.drainWarned = true;
}

// Whether this batch's pass has a matrix to read, opening it when it is a
// file. A matrix that is not a regular file is opened once: opening a FIFO
// again would wait for a writer that never comes, so later passes read
// nothing. The system's reason for a failure goes to standard error once a
// run, beside the open message of every cluster.
bool openMatrix(Run& run, platform::File* matfile) {
  switch (run.matrix.argument.form) {
    case MatrixForm::sparse:
      return true;
    case MatrixForm::unusable:
      return false;
    case MatrixForm::denseText:
      break;
  }
  if (run.matrix.isStream) return true;
  if (run.matrix.refused) return false;
  std::string reason;
  if (platform::openForReading(matfilePath(run), matfile, &reason)) return true;
  if (!run.matrix.openFailureExplained) run.report.warn(cannotOpen(matfilePath(run), reason));
  run.matrix.openFailureExplained = true;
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

  OutputBatch batch = startBatch(first, bufferBytes, inputPaths(run));
  platform::File matfile;
  if (openMatrix(run, &matfile)) {
    fillBatch(batch, wanted, bufferBytes, inputPaths(run));
    const uint64_t clustersLeft = clustersAfter(run, first) - (batch.outputs.size() - 1);
    passOverMatrix(run, batch, matfile, passLabel(++run.matrix.passes, clustersLeft, run.maxBatch));
    std::string reason;
    platform::closeFile(&matfile, &reason);
  } else {
    if (!batch.creationFailures[0].empty()) run.report.printFailure(batch.creationFailures[0]);
    run.report.printFailure(openFailureMessage(matfilePath(run)));
  }
  closeBatch(batch, run.report);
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

void warnOfClusterFileLines(Run& run, const CellClusterFile& table) {
  const LineTally& skipped = table.linesWithoutSpace;
  if (skipped.count > 0) {
    run.report.warn(skippedLinesWarning(clustfilePath(run), skipped.count, skipped.firstLine,
                                        skippedLineHint(table)));
  }
  const LineTally& nonWhole = table.nonWholeClusters;
  if (nonWhole.count > 0) {
    run.report.warn(nonWholeClustersWarning(clustfilePath(run), nonWhole.count, nonWhole.firstLine,
                                            table.firstNonWholeCluster));
  }
}

void readClusterFile(Run& run) {
  platform::File clustfile;
  std::string reason;
  const bool opened = platform::openForReading(clustfilePath(run), &clustfile, &reason);
  if (!opened) {
    run.report.printFailure(openFailureMessage(clustfilePath(run)));
    run.report.warn(cannotOpen(clustfilePath(run), reason));
  }
  CellClusterFile table = readCellClusters(clustfile, run.range);
  platform::closeFile(&clustfile, &reason);
  if (!isReadable(table.format)) {
    // As an input that cannot be opened: it gives no cells.
    run.report.printFailure(openFailureMessage(clustfilePath(run)));
    run.report.warn(inputProblem(clustfilePath(run), table.readError));
    return;
  }
  run.cellclustmaps = std::move(table.cellclustmaps);
  run.cellNames.clusterFileRead = opened;
  run.cellNames.otherCells = std::move(table.otherCells);
  run.cellNames.firstCell = std::move(table.firstCell);
  run.cellNames.hasCells = table.hasCells;
  warnOfClusterFileLines(run, table);
  if (!table.readError.empty()) {
    run.report.fail(inputProblem(clustfilePath(run), table.readError));
  }
}

// FIRST and LAST that count as 0 without being numbers, and a range that
// holds no cluster, are most likely not what was meant.
void warnOfRange(Run& run) {
  const std::string& first = run.request.firstText;
  const std::string& last = run.request.lastText;
  const bool firstIsWhole = isDecimalInteger(first);
  const bool lastIsWhole = isDecimalInteger(last);
  if (!firstIsWhole || !lastIsWhole) {
    run.report.warn(rangeNotWholeWarning(first, firstIsWhole, last, lastIsWhole));
  }
  if (run.range.first > run.range.last) {
    run.report.warn(firstAboveLastWarning(run.range.first, run.range.last));
  }
}

// Finds out what the matrix argument is; a sparse matrix is loaded here, once,
// keeping only the cells the cell table holds.
void recogniseMatrix(Run& run) {
  run.matrix.argument = readMatrixArgument(matfilePath(run), [&](std::string_view cell) {
    return run.cellclustmaps.count(std::string(cell)) > 0;
  });
  if (!run.matrix.argument.problem.empty()) run.report.fail(run.matrix.argument.problem);
}

void reportShortRows(Run& run) {
  const LineTally& shortRows = run.matrix.shortRows;
  if (shortRows.count == 0) return;
  run.report.fail(shortRowsWarning(matfilePath(run), shortRows.count, shortRows.firstLine));
}

// One pass serves as many clusters as there are handles for, within what the
// write buffers allow.
size_t maxBatchSize() {
  size_t openFiles = platform::raiseOpenFileLimit();
  return std::clamp(openFiles > kReservedFiles ? openFiles - kReservedFiles : 1, size_t{1},
                    kBatchBufferBytes / kMinFileBufferBytes);
}

}  // namespace

int splitClusters(const SplitRequest& request) {
  Run run(request, {parseDecimalInteger(request.firstText), parseDecimalInteger(request.lastText)});
  warnOfRange(run);
  readClusterFile(run);
  recogniseMatrix(run);
  run.maxBatch = maxBatchSize();
  splitRange(run);
  reportShortRows(run);
  return run.report.exitStatus();
}
