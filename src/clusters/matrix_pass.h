// The pass over the expression matrix that writes cluster output files: the
// header line decides each cluster's cells, then every gene row is cut down
// to them, mitochondrial ("MT-") genes left out. One pass serves a batch of
// consecutive cluster numbers; the row is split once for all of them.
#ifndef CLUSTSPLIT_CLUSTERS_MATRIX_PASS_H_
#define CLUSTSPLIT_CLUSTERS_MATRIX_PASS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clusters/cell_clusters.h"
#include "clusters/output_file.h"
#include "input/line_reader.h"
#include "sparse/sparse_store.h"

// How the gene rows are cut into blocks and spread over threads. Any
// setting gives the same output; the run takes defaultPassTuning().
struct PassTuning {
  size_t threads = 1;  // 1: the rows are routed on the calling thread alone
  size_t blockBytes = kReadBlockBytes;
};

// One thread per CPU the process may run on, at most 16.
PassTuning defaultPassTuning();
// The tuning for |threads| threads (at least one).
PassTuning passTuningFor(size_t threads);

// One pass over the matrix: its reader and what the header decided. The
// run reads the header, then splits the gene rows, and asks what was found.
class MatrixPass {
 public:
  // The header is |matfileReader|'s first line. The gene rows follow it
  // there, unless they are |sparse|'s: a sparse matrix's reader holds its
  // header alone, and |sparseProgress|, when given, is told of the bytes of
  // its rows' text as they are written.
  explicit MatrixPass(LineReader matfileReader, SparseMatrix* sparse = nullptr,
                      ReadObserver* sparseProgress = nullptr)
      : matfileReader(std::move(matfileReader)), sparse(sparse), sparseProgress(sparseProgress) {}

  // Reads the matrix's first line. When it is not empty it is the header:
  // selects each output's cells, writes each output's header line and
  // returns true. |outputs| hold consecutive clusters in increasing order,
  // inside |range|. The header's one empty last field (a tab at its end) is
  // no cell. A gene row's empty last field is a value, unless every one of
  // the first gene rows (up to 100 non-empty ones, fewer when they are very
  // long) ends in a tab, as the outputs' rows do; then no row's is. A header
  // with as many fields as the first gene row, so counted (at least two),
  // also names the gene column: its field j is then the cell at field j of
  // each row, and its first field is no cell. Otherwise header field j is
  // the cell at row field j + 1.
  bool readHeader(const CellClusterMap& cellClusters, ClusterRange range,
                  std::vector<ClusterOutput>& outputs);

  // The cells the header names, in order, after readHeader found one.
  std::vector<std::string_view> headerCells() const;

  // Reads the remaining lines and writes each kept gene row to every output.
  // A row shorter than an output's selection gets an empty value for each
  // missing field. With more than one thread, reading, routing and writing
  // overlap, and the outputs get the same bytes in the same order.
  void splitGeneRows(std::vector<ClusterOutput>& outputs,
                     const PassTuning& tuning = defaultPassTuning());

  // Why reading stopped before the end, if it did.
  const std::string& readError() const {
    return matfileReader.error.empty() ? sparseError : matfileReader.error;
  }
  uint64_t bytesRead() const { return matfileReader.bytesRead; }
  // Gene rows too short for some cluster of the range.
  const LineTally& shortRowTally() const { return shortRows; }
  // The header line, kept from readHeader until dropHeader.
  std::string_view headerLine() const { return header; }
  void dropHeader() { std::string().swap(header); }
  // Whether some header cell is in the cell table.
  bool namesTableCell() const { return tableHasHeaderCell; }

 private:
  LineReader matfileReader;
  SparseMatrix* sparse;  // the rows, when they are not the reader's
  ReadObserver* sparseProgress;
  std::string sparseError;             // why its rows stopped before the end
  size_t fieldsNeeded = 1;             // by a gene row, for every cluster of the range
  LineTally shortRows;                 // rows short for some cluster of the range
  std::vector<size_t> starts;          // field offsets of the header
  std::string header;                  // the header line, when there is one
  bool headerNamesGeneColumn = false;  // its first field labels the gene names
  bool rowsEndInTab = false;           // a tab at a row's end ends it: no empty value follows
  bool tableHasHeaderCell = false;
};

// A pass over |matfile|; |progress|, when given, follows its reading.
MatrixPass startMatrixPass(platform::File matfile, ReadObserver* progress = nullptr);

#endif  // CLUSTSPLIT_CLUSTERS_MATRIX_PASS_H_
