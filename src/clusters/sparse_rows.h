// The gene rows of a sparse matrix written into each output straight from
// its stored values, without the dense text they stand for being made and
// split again: each output's row is its values in its cells' order, with a
// "0" for each of its cells that stores none. The bytes are those the row
// routing gives the dense text (row_routing.h); a gene whose name would make
// that text split otherwise (a tab or a line end in it) is routed as its
// dense row. An output whose sink takes them (a Matrix Market folder) gets
// the stored values alone (OutputSink::canTakeStoredValues).
#ifndef CLUSTSPLIT_CLUSTERS_SPARSE_ROWS_H_
#define CLUSTSPLIT_CLUSTERS_SPARSE_ROWS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "clusters/matrix_pass.h"
#include "clusters/row_routing.h"
#include "sparse/sparse_store.h"
#include "sparse/sparse_text.h"

// Writes |matrix|'s gene rows into |outputs| along |routes| (the routes of
// its dense text) on up to tuning.threads workers, the calling thread among
// them, a block of genes at a time, and adds the short rows to |shortRows|,
// the first of them on line 2. |progress|, when given, is told of the bytes
// of dense text written. False, with the reason, when a block of entries
// set aside cannot be read back: the outputs then end with the rows before
// it.
[[nodiscard]] bool writeSparseRows(SparseMatrix& matrix, ReadObserver* progress,
                                   const RowRoutes& routes, std::vector<ClusterOutput>& outputs,
                                   LineTally& shortRows, const PassTuning& tuning,
                                   std::string* reason);

// A sparse matrix's entries written into Matrix Market outputs as they are
// loaded, in that order, for a matrix read in the order of its cells (as
// Cell Ranger writes its folders and .h5 files, and AnnData its CSR
// matrices): each output then gets its entries in the order of its cells,
// and nothing held grows with the matrix. A piece of entries is made into
// a share of entry lines per output on any thread, and each output takes
// the pieces' shares in order (sparse_store.h's EntryOutlet).
class StreamedEntries {
 public:
  // Whether |outputs| can take |m|'s entries so: every output with a file
  // takes stored values, each of its fields is a cell of the matrix, and
  // every gene's row is the gene's name and its values.
  static bool canTake(const SparseMatrix& m, const std::vector<ClusterOutput>& outputs);

  // Tells |outputs| their rows: the genes that are not mitochondrial.
  StreamedEntries(const SparseMatrix& m, std::vector<ClusterOutput>& outputs);

  struct Piece : OutletPiece {
    std::vector<OutputShare> shares;  // per output
  };
  // Writes the entry lines of |count| entries into |piece|, a value's
  // text, when it is no short decimal, at its code's offset in |texts|.
  void make(const SparseEntry* entries, size_t count, const char* texts, Piece& piece) const;
  size_t outputs() const { return outputs_.size(); }
  // Output |output| takes its share of |piece|.
  void take(size_t output, Piece& piece);

 private:
  std::vector<ClusterOutput>& outputs_;
  std::vector<std::string_view> rowNames_;  // the outputs' rows, by name
  std::vector<uint32_t> rowOf_;             // per gene, its row from 1, 0 for none
  std::vector<uint32_t> outputOf_;          // per cell, the output that takes it
  std::vector<uint32_t> placeOf_;           // per cell, its field among the output's
  uint32_t none_ = 0;                       // the output number of a cell none takes
};

#endif  // CLUSTSPLIT_CLUSTERS_SPARSE_ROWS_H_
