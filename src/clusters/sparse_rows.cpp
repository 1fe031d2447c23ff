// See sparse_rows.h. The rows go through the ordered pipeline of the
// parallel pass, a run of genes a piece, whose rows the workers write.
#include "clusters/sparse_rows.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>
#include <utility>

#include "clusters/parallel_pass.h"

namespace {

// Where each column of the matrix goes: which output takes it, and at
// which of that output's fields.
struct ColumnRoutes {
  uint32_t none = 0;                    // the output number of a column no output takes
  std::vector<uint32_t> outputOf;       // per column
  std::vector<uint32_t> placeOf;        // per column, its place among its output's fields
  std::vector<uint32_t> valueFields;    // per output, the fields that are columns
  std::vector<uint32_t> missingFields;  // per output, the fields past a row's end
  bool rowsShort = false;               // every row is short of the fields needed
};

// A row's field p is the name for 0, else column p - 1 while there is one.
ColumnRoutes routeColumns(const SparseMatrix& m, const std::vector<ClusterOutput>& outputs,
                          size_t fieldsNeeded) {
  ColumnRoutes routes;
  routes.none = static_cast<uint32_t>(outputs.size());
  routes.outputOf.assign(m.cells, routes.none);
  routes.placeOf.assign(m.cells, 0);
  routes.valueFields.assign(outputs.size(), 0);
  routes.missingFields.assign(outputs.size(), 0);
  routes.rowsShort = uint64_t{m.cells} + 1 < fieldsNeeded;
  for (size_t k = 0; k < outputs.size(); ++k) {
    if (!outputs[k].outputfile.isOpen()) continue;
    const std::vector<size_t>& fields = outputs[k].selectedFields;
    for (size_t place = 0; place < fields.size(); ++place) {
      if (fields[place] >= 1 && fields[place] <= m.cells) {
        routes.outputOf[fields[place] - 1] = static_cast<uint32_t>(k);
        routes.placeOf[fields[place] - 1] = static_cast<uint32_t>(place);
        ++routes.valueFields[k];
      } else {
        ++routes.missingFields[k];
      }
    }
  }
  return routes;
}

// A name the dense text does not split as one row with it as its first
// field: a tab or a line end in it, or, with no cells, no text at all.
bool splitsOtherwise(std::string_view name, uint32_t cells) {
  return name.find_first_of("\t\r\n") != std::string_view::npos || (name.empty() && cells == 0);
}

// Adds what routing a row's text found to what the rows before it found.
void addRouted(RoutedLines& routed, const RoutedLines& row) {
  if (row.shortRows.count > 0) {
    if (routed.shortRows.count == 0)
      routed.shortRows.firstLine = routed.lines + row.shortRows.firstLine;
    routed.shortRows.count += row.shortRows.count;
  }
  routed.lines += row.lines;
}

class SparseRows {
 public:
  using Part = GeneRun;
  struct Worker {
    RowRouter router;            // for rows routed as their dense text
    std::vector<char> dense;     // such a row's text
    std::vector<char*> cursors;  // per output, where its row goes on
    std::vector<uint32_t> next;  // per output, its first field not yet written
    std::vector<uint32_t> held;  // per output, the row's stored values it holds
    CellOrder order;
  };

  // |storedValues| tells the outputs that take the rows as their stored
  // values alone.
  SparseRows(const SparseMatrix& m, ReadObserver* progress, const RowRoutes& routes,
             const std::vector<ClusterOutput>& outputs, std::vector<char> storedValues,
             size_t blockBytes)
      : m_(m),
        runs_(m, blockBytes, progress),
        routes_(routes),
        outputs_(outputs),
        columns_(routeColumns(m, outputs, routes.fieldsNeeded)),
        storedValues_(std::move(storedValues)),
        anyStoredValues_(std::find(storedValues_.begin(), storedValues_.end(), 1) !=
                         storedValues_.end()) {}

  Worker makeWorker() {
    return {makeRowRouter(routes_),
            {},
            std::vector<char*>(outputs_.size()),
            std::vector<uint32_t>(outputs_.size()),
            std::vector<uint32_t>(outputs_.size()),
            CellOrder(m_.cells)};
  }

  void startBlock(const GeneBlock& block, uint64_t entriesBefore) {
    runs_.startBlock(block, entriesBefore);
  }

  size_t claim(GeneRun& run) { return runs_.claim(run); }

  RoutedLines route(GeneRun& run, Worker& worker, OutputShare* const* shares) {
    RoutedLines routed;
    for (uint32_t gene = run.first; gene < run.end; ++gene) {
      const std::string_view name = runs_.geneName(gene);
      if (splitsOtherwise(name, m_.cells)) {
        addRouted(routed, routeDenseRow(gene, worker, shares));
        continue;
      }
      if (!row_routing_detail::isMitochondrial(name)) {
        writeRow(gene, name, worker, shares);
        if (columns_.rowsShort) routed.shortRows.add(routed.lines);
      }
      ++routed.lines;
    }
    return routed;
  }

  bool inInput(const GeneRun&) { return true; }

  void release(GeneRun&) {}

 private:
  // Writes the row of |gene| into every output: its values and zeros, or
  // its stored values alone.
  void writeRow(uint32_t gene, std::string_view name, Worker& worker,
                OutputShare* const* shares) const {
    const uint64_t entries = m_.geneStarts[gene + 1] - m_.geneStarts[gene];
    if (anyStoredValues_) countHeldValues(gene, worker);
    for (size_t k = 0; k < outputs_.size(); ++k) {
      if (shares[k] == nullptr) continue;
      // Room for the values the output holds, at most one for each of its
      // cells: the ring's shares keep what they grew to, and a gene stored
      // in every cell of a million must not make each output's grow to a
      // million values.
      const uint64_t values =
          storedValues_[k] ? worker.held[k] : std::min<uint64_t>(entries, columns_.valueFields[k]);
      const size_t valueBytes = static_cast<size_t>(values) * m_.longestValue;
      const size_t fieldBytes =
          storedValues_[k]
              ? static_cast<size_t>(values + columns_.missingFields[k]) * (kMostPlaceDigits + 2) +
                    valueBytes
              : 2 * size_t{columns_.valueFields[k]} + columns_.missingFields[k] + valueBytes +
                    kZeroValuesSlack;
      char* to = shares[k]->reserve(name.size() + 2 + fieldBytes);
      std::memcpy(to, name.data(), name.size());
      to += name.size();
      *to++ = '\t';
      worker.cursors[k] = to;
      worker.next[k] = 0;
    }
    worker.order.forEachValue(m_, gene, [&](uint32_t cell, uint32_t value) {
      const uint32_t k = columns_.outputOf[cell];
      if (k == columns_.none) return;
      const uint32_t place = columns_.placeOf[cell];
      char* to = worker.cursors[k];
      if (storedValues_[k]) {
        to = writePlace(to, place);
      } else {
        to = writeZeroValues(to, place - worker.next[k]);
      }
      to = writeValue(to, value, m_.pool);
      *to++ = '\t';
      worker.cursors[k] = to;
      worker.next[k] = place + 1;
    });
    for (size_t k = 0; k < outputs_.size(); ++k) {
      if (shares[k] == nullptr) continue;
      char* to = worker.cursors[k];
      const uint32_t valueFields = columns_.valueFields[k];
      if (storedValues_[k]) {
        // The fields past the row's end, empty as the text has them.
        for (uint32_t j = 0; j < columns_.missingFields[k]; ++j) {
          to = writePlace(to, valueFields + j);
          *to++ = '\t';
        }
      } else {
        to = writeZeroValues(to, valueFields - worker.next[k]);
        std::memset(to, '\t', columns_.missingFields[k]);
        to += columns_.missingFields[k];
      }
      *to++ = '\n';
      shares[k]->commit(to);
    }
  }

  // How many of |gene|'s stored values each output holds.
  void countHeldValues(uint32_t gene, Worker& worker) const {
    std::fill(worker.held.begin(), worker.held.end(), 0);
    worker.order.forEachEntry(m_, gene, [&](const SparseEntry& e) {
      const uint32_t k = columns_.outputOf[e.cell];
      if (k != columns_.none) ++worker.held[k];
    });
  }

  // "N ": the field number (from 1) of the output's field |place|.
  static char* writePlace(char* to, uint32_t place) {
    to = std::to_chars(to, to + kMostPlaceDigits, uint64_t{place} + 1).ptr;
    *to++ = ' ';
    return to;
  }
  static constexpr size_t kMostPlaceDigits = 10;

  RoutedLines routeDenseRow(uint32_t gene, Worker& worker, OutputShare* const* shares) const {
    worker.dense.resize(runs_.denseRowBound(gene) + kLineReadSlack);
    const char* text = worker.dense.data();
    const char* end = runs_.writeDenseRow(worker.dense.data(), gene, worker.order);
    return routeLines(worker.router, shares, outputs_,
                      std::string_view(text, static_cast<size_t>(end - text)));
  }

  const SparseMatrix& m_;
  GeneRuns runs_;
  const RowRoutes& routes_;
  const std::vector<ClusterOutput>& outputs_;
  const ColumnRoutes columns_;
  const std::vector<char> storedValues_;  // per output
  const bool anyStoredValues_;
};

// Whether some gene's row is routed as its dense text.
bool anyRowRoutedDense(const SparseMatrix& m) {
  const std::string_view names = m.geneNames;
  for (size_t gene = 0, start = 0; gene < m.geneNameEnds.size(); start = m.geneNameEnds[gene++]) {
    if (splitsOtherwise(names.substr(start, m.geneNameEnds[gene] - start), m.cells)) return true;
  }
  return false;
}

// The outputs that take the rows as their stored values, told so: all
// whose sinks can, unless a gene's row is routed as its dense text.
std::vector<char> takeStoredValues(const SparseMatrix& m, std::vector<ClusterOutput>& outputs) {
  std::vector<char> stored(outputs.size(), 0);
  if (anyRowRoutedDense(m)) return stored;
  for (size_t k = 0; k < outputs.size(); ++k) {
    if (!outputs[k].outputfile.canTakeStoredValues()) continue;
    outputs[k].outputfile.takeStoredValues();
    stored[k] = 1;
  }
  return stored;
}

// Entries a search for a run of genes in a run of entries must find, on
// the whole, for the entries to be read in their runs: a matrix of 5,000
// cells in some 230 runs (about 100 a search) split in 0.8 of the time it
// took grouped by gene first, one of 30,000 cells in 1,100 runs (18) in
// 1.1 times.
constexpr uint64_t kLeastEntriesASearch = 40;

// Whether reading the entries in runs would cost more than grouping them
// by gene: the rows' writer looks for each run of genes it claims, of
// about |blockBytes| of dense text, in every run of entries.
bool groupingPays(const SparseMatrix& m, size_t blockBytes) {
  if (m.runStarts.empty()) return false;
  const uint64_t claims = std::clamp<uint64_t>(m.denseBytes / blockBytes, 1, m.geneNameEnds.size());
  return m.entries.size() < kLeastEntriesASearch * claims * (m.runStarts.size() - 1);
}

}  // namespace

bool writeSparseRows(SparseMatrix& matrix, ReadObserver* progress, const RowRoutes& routes,
                     std::vector<ClusterOutput>& outputs, LineTally& shortRows,
                     const PassTuning& tuning, std::string* reason) {
  if (groupingPays(matrix, tuning.blockBytes)) groupRunsByGene(matrix, tuning.threads);
  SparseRows rows(matrix, progress, routes, outputs, takeStoredValues(matrix, outputs),
                  tuning.blockBytes);
  uint64_t line = 2, entriesBefore = 0;
  for (size_t block = 0; block < matrix.geneBlocks.size(); ++block) {
    if (!loadGeneBlock(matrix, block, reason)) return false;
    rows.startBlock(matrix.geneBlocks[block], entriesBefore);
    line = routeInOrder(rows, outputs, shortRows, tuning, line);
    entriesBefore += matrix.entries.size();
  }
  return true;
}

bool StreamedEntries::canTake(const SparseMatrix& m, const std::vector<ClusterOutput>& outputs) {
  for (const ClusterOutput& out : outputs) {
    if (!out.outputfile.isOpen()) continue;
    if (!out.outputfile.canTakeStoredValues()) return false;
    for (size_t field : out.selectedFields) {
      if (field < 1 || field > m.cells) return false;
    }
  }
  return !anyRowRoutedDense(m);
}

StreamedEntries::StreamedEntries(const SparseMatrix& m, std::vector<ClusterOutput>& outputs)
    : outputs_(outputs) {
  const ColumnRoutes columns = routeColumns(m, outputs, 1);
  outputOf_ = columns.outputOf;
  placeOf_ = columns.placeOf;
  none_ = columns.none;
  rowOf_.assign(m.geneNameEnds.size(), 0);
  const std::string_view names = m.geneNames;
  for (size_t gene = 0, start = 0; gene < m.geneNameEnds.size(); start = m.geneNameEnds[gene++]) {
    const std::string_view name = names.substr(start, m.geneNameEnds[gene] - start);
    if (row_routing_detail::isMitochondrial(name)) continue;
    rowNames_.push_back(name);
    rowOf_[gene] = static_cast<uint32_t>(rowNames_.size());
  }
  for (ClusterOutput& out : outputs) out.outputfile.takeEntries(&rowNames_);
}

namespace {

// Room a piece's share keeps however little it holds.
constexpr size_t kKeptShareBytes = 64 << 10;

}  // namespace

void StreamedEntries::make(const SparseEntry* entries, size_t count, const char* texts,
                           Piece& piece) const {
  // An entry's line: two numbers of at most ten digits, two spaces, the
  // value and a line feed.
  constexpr size_t kNumbersBytes = 2 * 10 + 2 + 1;
  constexpr size_t kMostDecimalBytes = kMostCodedDigits + 2;
  piece.shares.resize(outputs_.size());
  for (OutputShare& share : piece.shares) share.used = 0;
  for (size_t k = 0; k < count; ++k) {
    const SparseEntry& e = entries[k];
    const uint32_t out = outputOf_[e.cell], row = rowOf_[e.gene];
    if (out == none_ || row == 0) continue;
    const size_t valueBytes =
        e.value & kPoolCodeBit ? std::strlen(texts + (e.value & ~kPoolCodeBit)) : kMostDecimalBytes;
    OutputShare& share = piece.shares[out];
    char* to = share.reserve(kNumbersBytes + valueBytes);
    to = std::to_chars(to, to + 10, row).ptr;
    *to++ = ' ';
    to = std::to_chars(to, to + 10, uint64_t{placeOf_[e.cell]} + 1).ptr;
    *to++ = ' ';
    to = writeValue(to, e.value, texts);
    *to++ = '\n';
    share.commit(to);
  }
}

void StreamedEntries::take(size_t output, Piece& piece) {
  OutputShare& share = piece.shares[output];
  if (share.used > 0) outputs_[output].outputfile.append(share.text());
  // A share keeps room for about what it held: one that grew for a run of
  // its output's cells gives it back once the run is over, so that the
  // ring holds about its pieces' entries, however many outputs there are.
  if (share.capacity > 2 * share.used + kKeptShareBytes) share = OutputShare();
}
