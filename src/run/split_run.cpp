// See split_run.h.
#include "run/split_run.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "clusters/cell_clusters.h"
#include "clusters/cluster_types.h"
#include "clusters/sparse_rows.h"
#include "console/messages.h"
#include "console/read_progress.h"
#include "input/decimal_integer.h"
#include "input/line_reader.h"
#include "output/output_files.h"
#include "platform/platform.h"
#include "run/output_batch.h"
#include "run/run_report.h"
#include "sparse/cell_ranger.h"
#include "sparse/sparse_text.h"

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
  LineTally shortRows;  // counted once, by the first pass with a header
  bool shortRowsCounted = false;
};

// The cluster file's cells, against which the matrix's header is checked
// once: a matrix none of whose cells it names gives only empty clusters.
struct CellNameCheck {
  bool clusterFileRead = false;
  OtherCellNames otherCells;  // the cells of clusters outside the range
  std::string firstCell;
  bool hasCells = false;
  bool namesQuoted = false;
  bool done = false;
};

struct Run {
  Run(const SplitRequest& request, ClusterRange range) : request(request), range(range) {}

  const SplitRequest& request;
  ClusterRange range;
  CellClusterMap cellClusters;
  size_t maxBatch = 1;  // clusters one pass may serve
  RunReport report;
  MatrixState matrix;
  CellNameCheck cellNames;
  // With --all or --labels: what each cluster 0..K-1 is called, and its
  // output's file name.
  std::vector<std::string> clusterNames;
  std::vector<std::string> fileNames;
};

const std::string& matfilePath(const Run& run) {
  return run.request.matfilePath;
}

const std::string& clustfilePath(const Run& run) {
  return run.request.clustfilePath;
}

// What the outputs share: the settings, and the files an output must never
// empty: the cluster file, the matrix and every file a sparse matrix is
// read from.
OutputContext outputContext(const Run& run) {
  OutputContext context;
  context.settings = run.request.output;
  context.inputPaths = {clustfilePath(run), matfilePath(run)};
  context.names = run.clusterNames;
  context.fileNames = run.fileNames;
  const CellRangerFiles& sparse = run.matrix.argument.files;
  for (const std::string* path : {&sparse.matrix, &sparse.barcodes, &sparse.features}) {
    if (!path->empty()) context.inputPaths.push_back(*path);
  }
  context.sparse = run.matrix.argument.sparse.get();
  return context;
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

// The write buffer of each file of a batch of |files|.
size_t fileBufferBytes(size_t files) {
  return std::clamp(kBatchBufferBytes / files, kMinFileBufferBytes, kMaxFileBufferBytes);
}

// "pass 2 of 3" when the range takes more than one pass, else nothing: the
// passes so far, this one included, and the full batches the clusters after
// this batch still need.
std::string passLabel(uint64_t pass, uint64_t clustersLeft, size_t maxBatch) {
  uint64_t passes = pass + clustersLeft / maxBatch + (clustersLeft % maxBatch != 0 ? 1 : 0);
  if (passes == 1) return "";
  return "pass " + std::to_string(pass) + " of " + std::to_string(passes);
}

// Whether the cluster file names any of |candidates|, cells whose hash it
// holds: read again to make sure, unless it is not a regular file, which
// cannot be read twice (a pipe) or whose opening would wait for a writer (a
// FIFO).
bool clusterFileNamesAny(const Run& run, const std::unordered_set<std::string_view>& candidates) {
  if (platform::kindOfPath(clustfilePath(run)) != platform::PathKind::regularFile) return true;
  platform::File clustfile;
  std::string reason;
  if (!platform::openForReading(clustfilePath(run), &clustfile, &reason)) return true;
  bool named = namesAnyOf(clustfile, candidates);
  platform::closeFile(&clustfile, &reason);
  return named;
}

// A matrix none of whose cells the cluster file names gives nothing but
// empty clusters: quotes, suffixes, swapped or mismatched files. Said once.
void checkCellsNamed(Run& run, const MatrixPass& pass) {
  CellNameCheck& check = run.cellNames;
  if (check.done || !check.clusterFileRead || pass.namesTableCell()) return;
  check.done = true;
  std::vector<std::string_view> cells = pass.headerCells();
  if (cells.empty()) return;
  std::unordered_set<std::string_view> candidates = check.otherCells.mayHold(cells);
  if (!candidates.empty() && clusterFileNamesAny(run, candidates)) return;
  const std::string_view header = pass.headerLine();
  UnnamedCells unnamed;
  unnamed.matrixCell = cells.front();
  unnamed.clusterHasCells = check.hasCells;
  unnamed.clusterCell = check.firstCell;
  unnamed.matrixHeaderHasCommas =
      header.find('\t') == std::string_view::npos && header.find(',') != std::string_view::npos;
  unnamed.matrixNamesQuoted = std::all_of(cells.begin(), cells.end(), isQuotedName);
  unnamed.clusterNamesQuoted = check.namesQuoted;
  run.report.fail(noCellNamedWarning(matfilePath(run), clustfilePath(run), unnamed));
}

// Standard output for the batch's clusters, each in its turn: the creation
// failure, then the count line when the matrix has a header.
void printBatchLines(Run& run, const OutputContext& context, const OutputBatch& batch,
                     bool hasHeader) {
  for (size_t k = 0; k < batch.outputs.size(); ++k) {
    if (!batch.creationFailures[k].empty()) run.report.printFailure(batch.creationFailures[k]);
    const ClusterOutput& out = batch.outputs[k];
    if (hasHeader) {
      run.report.print(countLine(clusterName(context, out.cluster), out.selectedFields.size()));
    }
  }
}

// The matrix as one batch reads it: the open file (none for a sparse matrix
// or a pipe read before), its size (-1 for a pipe), its lines and how far it
// has been read. A sparse matrix's text holds its header, and its rows come
// from |sparse|. The text follows the progress where it is: never moved.
struct MatrixReading {
  platform::File file;
  int64_t size = -1;
  ReadProgress progress;
  LineReader text;
  SparseMatrix* sparse = nullptr;
};

// One pass over the matrix's text for every file of the batch. The progress
// line is drawn while it reads, and erased before anything else the run says.
// Returns false when the matrix could not be read to its end.
bool runMatrixPass(Run& run, const OutputContext& context, OutputBatch& batch,
                   MatrixReading& matrix) {
  run.report.setProgress(&matrix.progress);
  MatrixPass pass(std::move(matrix.text), matrix.sparse, &matrix.progress);
  bool hasHeader = pass.readHeader(run.cellClusters, run.range, batch.outputs);
  if (hasHeader) checkCellsNamed(run, pass);
  pass.dropHeader();  // the rows need only the selection
  printBatchLines(run, context, batch, hasHeader);
  pass.splitGeneRows(batch.outputs, run.request.tuning);
  eraseReadProgress(matrix.progress);
  run.report.setProgress(nullptr);
  if (!pass.readError().empty() && !run.matrix.readErrorReported) {
    run.report.fail(inputProblem(matfilePath(run), pass.readError()));
    run.matrix.readErrorReported = true;
  }
  if (hasHeader && !run.matrix.shortRowsCounted) {
    run.matrix.shortRows = pass.shortRowTally();
    run.matrix.shortRowsCounted = true;
  }
  if (matrix.file.isOpen() && run.matrix.passes == 1) {
    run.matrix.isStream = matrix.size < 0;
    run.matrix.streamGaveBytes = pass.bytesRead() > 0;
  }
  return pass.readError().empty();
}

// A pipe yields its content once: later passes find it empty. One that gave
// nothing, such as /dev/null, has lost nothing.
void warnOfDrainedStream(Run& run, int64_t first) {
  MatrixState& matrix = run.matrix;
  if (!matrix.isStream || !matrix.streamGaveBytes || matrix.drainWarned) return;
  run.report.fail(drainedStreamWarning(matfilePath(run), clusterName(outputContext(run), first)));
  matrix.drainWarned = true;
}

// Whether this batch's pass has a matrix file to read, opening it when it is
// one. A matrix that is not a regular file is opened once: opening a FIFO
// again would wait for a writer that never comes, so later passes read
// nothing. The system's reason for a failure goes to standard error once a
// run, beside the open message of every cluster.
bool openMatrixFile(Run& run, platform::File* matfile) {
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

// Why the matrix is not read, if it is not: a format clustsplit does not
// read, or a Matrix Market file through a pipe, whose cells and features are
// found beside the file while a pipe has nothing beside it (a regular file
// with the banner was recognised as a sparse matrix already).
std::string matrixRefusal(MatrixReading& matrix) {
  ByteSource& source = matrix.text.source;
  if (!isReadable(source.readFormat())) return source.error();
  if (matrix.size >= 0) return {};
  const std::vector<std::string_view> first = peekNonEmptyLines(matrix.text, LinePeek{});
  return !first.empty() && startsWithMatrixMarket(first.front()) ? kMatrixMarketFromPipe : "";
}

// A refused matrix counts as one that cannot be opened, and later batches
// do not read it again. Its first bytes tell, read before any output is
// created, so that none is emptied for nothing.
bool refuseMatrix(Run& run, MatrixReading& matrix) {
  const std::string refusal = matrixRefusal(matrix);
  if (refusal.empty()) return false;
  eraseReadProgress(matrix.progress);
  run.report.fail(inputProblem(matfilePath(run), refusal));
  run.matrix.refused = true;
  return true;
}

// Whether this batch's pass has a matrix to read: the sparse matrix's text,
// or the file's in a format clustsplit reads.
bool startReadingMatrix(Run& run, MatrixReading& matrix) {
  if (!openMatrixFile(run, &matrix.file)) return false;
  SparseMatrix* sparse = run.matrix.argument.sparse.get();
  matrix.size = sparse ? static_cast<int64_t>(sparse->denseBytes) : platform::fileSize(matrix.file);
  matrix.progress = startReadProgress(platform::stderrIsTerminal(), matrix.size, "");
  if (sparse != nullptr) {
    matrix.text = makeLineReader(sparseHeaderText(*sparse, &matrix.progress));
    matrix.sparse = sparse;
  } else {
    // Members that say their size are inflated on as many threads as the
    // rows are routed on.
    matrix.text =
        makeLineReader(ByteSource(matrix.file, &matrix.progress, inflateBackEnds().front(),
                                  kCompressedReadBytes, run.request.tuning.threads));
  }
  return !refuseMatrix(run, matrix);
}

// Splits clusters from |first| on, as many as one pass serves, and returns
// how many it handled (at least one). The matrix is opened before the first
// cluster's file is created; when it cannot be read, only that cluster is
// handled, as a run of one pass per cluster would, and an existing file of
// it keeps what it holds.
size_t splitBatch(Run& run, int64_t first) {
  const size_t wanted = batchSize(run, first);
  const size_t bufferBytes = fileBufferBytes(wanted);
  warnOfDrainedStream(run, first);

  MatrixReading matrix;
  OutputBatch batch;
  const OutputContext context = outputContext(run);
  if (startReadingMatrix(run, matrix)) {
    batch = startBatch(first, bufferBytes, context);
    fillBatch(batch, wanted, bufferBytes, context);
    const uint64_t clustersLeft = clustersAfter(run, first) - (batch.outputs.size() - 1);
    matrix.progress.label = passLabel(++run.matrix.passes, clustersLeft, run.maxBatch);
    if (!runMatrixPass(run, context, batch, matrix)) {
      for (ClusterOutput& out : batch.outputs) out.outputfile.cutShort();
    }
  } else {
    batch = startUnfilledBatch(first, context);
    if (!batch.creationFailures[0].empty()) run.report.printFailure(batch.creationFailures[0]);
    run.report.printFailure(openFailureMessage(matfilePath(run)));
  }
  std::string reason;
  platform::closeFile(&matrix.file, &reason);
  closeBatch(batch, context, run.report, run.request.tuning.threads);
  return batch.outputs.size();
}

// The sums of every cluster of the range, in one pass that holds no file
// open: pseudobulk.tsv, written once the pass is over. A matrix that cannot
// be read is said once, as for a single cluster, and gives no table.
void sumRange(Run& run) {
  const OutputContext context = outputContext(run);
  const uint64_t after = clustersAfter(run, run.range.first);
  const size_t clusters = after < SIZE_MAX ? static_cast<size_t>(after) + 1 : SIZE_MAX;
  MatrixReading matrix;
  if (!startReadingMatrix(run, matrix)) {
    run.report.printFailure(openFailureMessage(matfilePath(run)));
    return;
  }
  std::vector<std::string> names;
  for (size_t k = 0; k < clusters; ++k) {
    names.push_back(
        clusterName(context, static_cast<int64_t>(static_cast<uint64_t>(run.range.first) + k)));
  }
  PseudobulkTable table(std::move(names));
  OutputBatch batch = startSumBatch(run.range.first, clusters, table);
  ++run.matrix.passes;
  const bool whole = runMatrixPass(run, context, batch, matrix);
  std::string reason;
  platform::closeFile(&matrix.file, &reason);
  closeBatch(batch, context, run.report);
  // Sums of the rows read so far would pass for the matrix's.
  if (whole) writeSumTable(table, context, matfilePath(run), run.report);
}

// A --format mtx split of a sparse matrix read in the order of its cells,
// in one batch: the outputs are made once the matrix's names are in, and
// take its entries as they are loaded, so that the run keeps none of them.
// When the entries turn out to be in another order, or the loading fails,
// the outputs are abandoned, leaving nothing, and the run goes on as it
// does without them.
class StreamedBatch : public EntryOutlet {
 public:
  explicit StreamedBatch(Run& run) : run_(run) {}

  // Whether the run may split so: one batch serves the whole range.
  static bool mayServe(const Run& run) {
    const OutputSettings& settings = run.request.output;
    return settings.format == OutputFormat::mtx && !settings.sum &&
           run.range.first <= run.range.last && clustersAfter(run, run.range.first) < run.maxBatch;
  }

  bool open(const SparseMatrix& m, const std::vector<std::string>& readFrom) override {
    context_ = outputContext(run_);
    context_.sparse = &m;
    context_.inputPaths.insert(context_.inputPaths.end(), readFrom.begin(), readFrom.end());
    const int64_t first = run_.range.first;
    const size_t wanted = batchSize(run_, first);
    batch_ = startBatch(first, fileBufferBytes(wanted), context_);
    fillBatch(batch_, wanted, fileBufferBytes(wanted), context_);
    pass_ = std::make_unique<MatrixPass>(makeLineReader(sparseHeaderText(m)));
    if (batch_.outputs.size() == wanted &&
        pass_->readHeader(run_.cellClusters, run_.range, batch_.outputs) &&
        StreamedEntries::canTake(m, batch_.outputs)) {
      entries_ = std::make_unique<StreamedEntries>(m, batch_.outputs);
      return true;
    }
    abandon();
    return false;
  }

  std::unique_ptr<OutletPiece> makePiece() const override {
    return std::make_unique<StreamedEntries::Piece>();
  }
  void make(const SparseEntry* entries, size_t count, const char* texts,
            OutletPiece& piece) const override {
    entries_->make(entries, count, texts, static_cast<StreamedEntries::Piece&>(piece));
  }
  size_t outputs() const override { return entries_->outputs(); }
  void take(size_t output, OutletPiece& piece) override {
    entries_->take(output, static_cast<StreamedEntries::Piece&>(piece));
  }
  void stop() override { stopped_ = true; }

  // Whether the outputs are taking the entries.
  bool taking() const { return entries_ != nullptr; }
  // Whether the entries left the order of cells.
  bool stopped() const { return stopped_; }

  // Once every entry is in: what the run says of the batch, then its closing.
  void finish() {
    checkCellsNamed(run_, *pass_);
    printBatchLines(run_, context_, batch_, true);
    closeBatch(batch_, context_, run_.report, run_.request.tuning.threads);
    entries_.reset();
  }

  // Leaves nothing of the outputs: their creation is not said, and their
  // closing, cut short, says nothing.
  void abandon() {
    for (ClusterOutput& out : batch_.outputs) out.outputfile.cutShort();
    closeBatch(batch_, context_, run_.report);
    batch_ = OutputBatch();
    entries_.reset();
    pass_.reset();
  }

 private:
  Run& run_;
  OutputContext context_;
  OutputBatch batch_;
  std::unique_ptr<MatrixPass> pass_;  // its header, read
  std::unique_ptr<StreamedEntries> entries_;
  bool stopped_ = false;
};

void splitRange(Run& run) {
  if (run.range.first > run.range.last) return;
  if (run.request.output.sum) return sumRange(run);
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
  if (table.firstSeparatedLine != 0) return SkippedLineHint::otherSeparator;
  return SkippedLineHint::none;
}

void warnOfClusterFileLines(Run& run, const CellClusterFile& table) {
  if (table.linesWithoutSpace.count > 0) {
    SkippedLines skipped;
    skipped.count = table.linesWithoutSpace.count;
    skipped.firstLine = table.linesWithoutSpace.firstLine;
    skipped.hint = skippedLineHint(table);
    skipped.separatedLine = table.firstSeparatedLine;
    skipped.separatedText = table.firstSeparated;
    skipped.separator = table.separator;
    run.report.warn(skippedLinesWarning(clustfilePath(run), skipped));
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
  const ClusterChoice choice = run.request.clusters;
  const ClusterField field = choice == ClusterChoice::labels ? ClusterField::label
                             : choice == ClusterChoice::all  ? ClusterField::presentNumber
                                                             : ClusterField::number;
  CellClusterFile table = readCellClusters(clustfile, run.range, field);
  platform::closeFile(&clustfile, &reason);
  if (!isReadable(table.format)) {
    // As an input that cannot be opened: it gives no cells.
    run.report.printFailure(openFailureMessage(clustfilePath(run)));
    run.report.warn(inputProblem(clustfilePath(run), table.readError));
    return;
  }
  run.cellClusters = std::move(table.cellClusters);
  if (field != ClusterField::number) {
    // The clusters found are split as the range 0..K-1.
    run.range = {0, static_cast<int64_t>(table.clusterNames.size()) - 1};
    run.clusterNames = std::move(table.clusterNames);
  }
  run.cellNames.clusterFileRead = opened;
  run.cellNames.otherCells = std::move(table.otherCells);
  run.cellNames.firstCell = std::move(table.firstCell);
  run.cellNames.hasCells = table.hasCells;
  run.cellNames.namesQuoted = table.namesQuoted;
  warnOfClusterFileLines(run, table);
  if (!table.readError.empty()) {
    run.report.fail(inputProblem(clustfilePath(run), table.readError));
  }
}

// Each label's file name, or false when two labels would write one file,
// which is said before anything is written.
bool nameLabelFiles(Run& run) {
  if (run.request.clusters != ClusterChoice::labels) return true;
  std::vector<std::string>& files = run.fileNames;
  for (const std::string& label : run.clusterNames) files.push_back(labelFileName(label));
  std::vector<size_t> order(files.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::vector<std::string> folded = files;
  for (std::string& name : folded) {
    for (char& c : name) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  // Stable, so that the labels of a clash come in byte order.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return folded[a] < folded[b]; });
  for (size_t k = 1; k < order.size(); ++k) {
    const size_t one = order[k - 1], other = order[k];
    if (!sameFileNameIgnoringCase(files[one], files[other])) continue;
    const OutputContext context = outputContext(run);
    run.report.fail(labelsClashMessage(run.clusterNames[one], run.clusterNames[other],
                                       clusterOutputPath(context, one)));
    return false;
  }
  return true;
}

// The output directory, with the directories on its way, made before any
// output; when it cannot be, each output's creation fails with its reason.
void makeOutputDirectory(Run& run) {
  const std::string& directory = run.request.output.directory;
  if (directory.empty()) return;
  std::string reason;
  if (!platform::makeDirectories(directory, &reason)) {
    run.report.warn(outputDirectoryError(directory, reason));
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

// What a sparse matrix's kept values may take in memory: --memory, else a
// quarter of what the process can count on, at most 4 GiB. Beyond it they
// are set aside under TMPDIR, else beside the outputs.
StoreBudget storeBudget(const SplitRequest& request) {
  constexpr uint64_t kLargestDefault = uint64_t{4} << 30;
  StoreBudget budget;
  const uint64_t limit = platform::memoryLimit();
  budget.bytes = request.memory != 0 ? request.memory
                 : limit != 0        ? std::min(limit / 4, kLargestDefault)
                                     : kLargestDefault;
  budget.spillDirectory = platform::environmentVariable("TMPDIR");
  if (budget.spillDirectory.empty()) budget.spillDirectory = request.output.directory;
  budget.threads = request.tuning.threads;
  return budget;
}

// Finds out what the matrix argument is; a sparse matrix is loaded here, once,
// keeping only the cells the cell table holds, or into |streamed|'s outputs
// when they take its entries. Entries that leave the order of cells are
// loaded again, into the store.
// The loading draws the progress line too, "loading" with what it reads.
void recogniseMatrix(Run& run, StreamedBatch* streamed) {
  ReadProgress loading = startReadProgress(platform::stderrIsTerminal(), -1, "loading");
  run.report.setProgress(&loading);
  StoreBudget budget = storeBudget(run.request);
  budget.outlet = streamed;
  const auto load = [&] {
    run.matrix.argument = readMatrixArgument(
        matfilePath(run), run.request.inside,
        [&](std::string_view cell) { return run.cellClusters.count(std::string(cell)) > 0; },
        run.request.tuning.threads, budget, &loading);
  };
  load();
  if (streamed != nullptr && streamed->taking() &&
      (streamed->stopped() || !run.matrix.argument.problem.empty())) {
    streamed->abandon();
    if (streamed->stopped()) {
      eraseReadProgress(loading);
      loading = startReadProgress(platform::stderrIsTerminal(), -1, "loading");
      budget.outlet = nullptr;
      load();
    }
  }
  eraseReadProgress(loading);
  run.report.setProgress(nullptr);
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
  const bool range = request.clusters == ClusterChoice::range;
  // Without a range, the clusters the cluster file holds, none until it is read.
  Run run(request, range ? ClusterRange{parseDecimalInteger(request.firstText),
                                        parseDecimalInteger(request.lastText)}
                         : ClusterRange{0, -1});
  if (range) warnOfRange(run);
  readClusterFile(run);
  if (!nameLabelFiles(run)) return run.report.exitStatus();
  makeOutputDirectory(run);
  run.maxBatch = maxBatchSize();
  StreamedBatch streamed(run);
  recogniseMatrix(run, StreamedBatch::mayServe(run) ? &streamed : nullptr);
  if (streamed.taking()) {
    streamed.finish();
  } else {
    splitRange(run);
  }
  reportShortRows(run);
  return run.report.exitStatus();
}
