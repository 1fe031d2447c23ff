// See matrix_pass.h. The header is read through the line reader; the gene
// rows then go in blocks of whole lines from their source to the row
// routing, on this thread or, with several, through the parallel pass.
#include "clusters/matrix_pass.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "clusters/parallel_pass.h"
#include "clusters/row_routing.h"
#include "clusters/sparse_rows.h"
#include "console/messages.h"
#include "input/line_blocks.h"
#include "input/tab_fields.h"
#include "platform/platform.h"

namespace {

std::string_view field(std::string_view line, const std::vector<size_t>& starts, size_t k) {
  return line.substr(starts[k], starts[k + 1] - 1 - starts[k]);
}

// The gene rows the layout is decided on: the first ones, as long as they
// hold no more than these bytes (the row that reaches them included), so
// that rows of millions of cells are not all held at once.
constexpr size_t kLayoutRows = 100;
constexpr size_t kLayoutRowBytes = 16 * kReadBlockBytes;

bool endsInTab(std::string_view line) {
  return !line.empty() && line.back() == '\t';
}

size_t tabFields(std::string_view line) {
  return static_cast<size_t>(std::count(line.begin(), line.end(), '\t')) + 1;
}

// Fields of a header: one empty last field (after a final tab) is no cell.
size_t headerFields(std::string_view header) {
  return endsInTab(header) ? tabFields(header) - 1 : tabFields(header);
}

// How the header and the gene rows are laid out, decided on the header and
// the first gene rows. A row's empty last field is a value, unless every
// one of those rows ends in a tab (as clustsplit's own outputs do). A header
// with as many fields as the first row, at least two, labels the gene
// column with its first field.
struct Layout {
  bool namesGeneColumn = false;
  bool rowsEndInTab = false;
};

Layout decideLayout(std::string_view header, const std::vector<std::string_view>& firstRows) {
  Layout layout;
  if (firstRows.empty()) return layout;
  layout.rowsEndInTab = std::all_of(firstRows.begin(), firstRows.end(), endsInTab);
  const size_t rowFields = tabFields(firstRows.front()) - (layout.rowsEndInTab ? 1 : 0);
  layout.namesGeneColumn = headerFields(header) >= 2 && headerFields(header) == rowFields;
  return layout;
}

// The first gene rows, as many as decide the layout: a row that does not
// end in a tab settles it.
std::vector<std::string_view> peekFirstRows(LineReader& reader) {
  return peekNonEmptyLines(reader, LinePeek{kLayoutRows, kLayoutRowBytes, endsInTab});
}

// Which header fields name cells, and how far a cell's row field is from
// its header field.
struct HeaderCells {
  size_t from;
  size_t to;
  size_t rowOffset;
};

HeaderCells headerCellFields(std::string_view header, bool namesGeneColumn) {
  if (namesGeneColumn) return {1, headerFields(header), 0};
  return {0, headerFields(header), 1};
}

void writeHeaderLine(ClusterOutput& out, std::string_view header, const std::vector<size_t>& starts,
                     size_t rowOffset) {
  out.outputfile.append("gene\t");
  for (size_t pos : out.selectedFields) {
    out.outputfile.append(field(header, starts, pos - rowOffset));
    out.outputfile.append("\t");
  }
  out.outputfile.append("\n");
}

}  // namespace

PassTuning passTuningFor(size_t threads) {
  PassTuning tuning;
  tuning.threads = std::max<size_t>(threads, 1);
  // Larger blocks share out the work with fewer hand-overs between threads.
  if (tuning.threads > 1) tuning.blockBytes = 2 * kReadBlockBytes;
  return tuning;
}

PassTuning defaultPassTuning() {
  return passTuningFor(std::clamp<size_t>(platform::usableCpuCount(), 1, 16));
}

MatrixPass startMatrixPass(platform::File matfile, ReadObserver* progress) {
  return MatrixPass(makeLineReader(matfile, kReadBlockBytes, progress));
}

bool MatrixPass::readHeader(const CellClusterMap& cellClusters, ClusterRange range,
                            std::vector<ClusterOutput>& outputs) {
  TrimmedLine firstLine = readTrimmedLine(matfileReader);
  if (firstLine.text.empty()) return false;
  // Held: looking at the first gene row may move the reader's buffer.
  header.assign(firstLine.text);
  const Layout layout = decideLayout(header, peekFirstRows(matfileReader));
  headerNamesGeneColumn = layout.namesGeneColumn;
  rowsEndInTab = layout.rowsEndInTab;
  const HeaderCells cells = headerCellFields(header, headerNamesGeneColumn);

  const int64_t batchFirst = outputs.front().cluster;
  const int64_t batchLast = outputs.back().cluster;
  splitTabFields(header, cells.to, starts);
  std::string name;
  for (size_t j = cells.from; j < cells.to; ++j) {
    name.assign(field(header, starts, j));
    auto found = cellClusters.find(name);
    if (found == cellClusters.end()) continue;
    tableHasHeaderCell = true;
    int64_t cluster = found->second;
    const size_t rowField = j + cells.rowOffset;
    if (ClusterRange{batchFirst, batchLast}.contains(cluster)) {
      size_t slot =
          static_cast<size_t>(static_cast<uint64_t>(cluster) - static_cast<uint64_t>(batchFirst));
      outputs[slot].selectedFields.push_back(rowField);
    }
    // The batch is inside the range, so this covers its outputs too.
    if (range.contains(cluster)) fieldsNeeded = rowField + 1;
  }
  for (ClusterOutput& out : outputs) writeHeaderLine(out, header, starts, cells.rowOffset);
  return true;
}

std::vector<std::string_view> MatrixPass::headerCells() const {
  const HeaderCells cells = headerCellFields(header, headerNamesGeneColumn);
  std::vector<std::string_view> names;
  for (size_t j = cells.from; j < cells.to; ++j) names.push_back(field(header, starts, j));
  return names;
}

void MatrixPass::splitGeneRows(std::vector<ClusterOutput>& outputs, const PassTuning& tuning) {
  const RowRoutes routes = makeRowRoutes(outputs, fieldsNeeded, rowsEndInTab);
  if (sparse != nullptr) {
    std::string reason;
    if (!writeSparseRows(*sparse, sparseProgress, routes, outputs, shortRows, tuning, &reason)) {
      sparseError = spillReadFailure(sparse->budget.spillDirectory, reason);
    }
    return;
  }
  // Several threads read a plain file's rows each from its own range; one
  // reads them in turn.
  if (tuning.threads > 1) {
    routeRowsInParallel(lineBlocksReadApart(matfileReader, tuning.blockBytes), routes, outputs,
                        shortRows, tuning);
    return;
  }
  RowRouter router = makeRowRouter(routes);
  std::vector<OutputFile*> files(outputs.size());
  for (size_t k = 0; k < outputs.size(); ++k) {
    if (outputs[k].outputfile.isOpen()) files[k] = &outputs[k].outputfile;
  }
  LineBlock block;
  uint64_t firstLine = 2;  // the line after the header, 1-based
  while ((block.size = readLineBlock(matfileReader, block.text, &block.begin, tuning.blockBytes)) >
         0) {
    RoutedLines routed = routeLines(router, files.data(), outputs, block.lines());
    addShortRows(shortRows, routed.shortRows, firstLine);
    firstLine += routed.lines;
  }
}
