// What the matrix argument names: a dense text matrix, a sparse matrix as
// Cell Ranger writes it, given as its folder (matrix.mtx, barcodes.tsv and
// features.tsv or genes.tsv, each plain or compressed) or as the Matrix
// Market file itself, with the other two files beside it, or an HDF5 file
// (hdf5_matrix.h).
#ifndef CLUSTSPLIT_SPARSE_CELL_RANGER_H_
#define CLUSTSPLIT_SPARSE_CELL_RANGER_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "console/read_progress.h"
#include "sparse/hdf5_matrix.h"
#include "sparse/matrix_market.h"

struct CellRangerFiles {
  std::string matrix;
  std::string barcodes;
  std::string features;
};

enum class MatrixForm { denseText, sparse, unusable };

// How |path| is to be read. A directory, or a file that starts with the
// Matrix Market banner once inflated, is a sparse matrix when its files are
// found, else unusable, with |problem| naming the files looked for, or the
// system's reason when the directory may not be searched. Anything else, a
// pipe included, is dense text and has not been read from.
MatrixForm findCellRangerFiles(const std::string& path, CellRangerFiles* files,
                               std::string* problem);

struct MatrixArgument {
  MatrixForm form = MatrixForm::denseText;
  CellRangerFiles files;                 // those found, when not dense text
  std::unique_ptr<SparseMatrix> sparse;  // loaded, when |form| is sparse
  std::string problem;                   // why it is unusable, for standard error
};

// Recognises |path| and loads it when it is a sparse matrix or an HDF5 file
// (the matrix |inside| picks in it), keeping the stored values of the cells
// |keepCell| accepts, on up to |threads| threads, within |budget|;
// |progress|, when given, is set to the size of what is loaded and follows
// the loading. A choice |inside| for a matrix that is no HDF5 file makes it
// unusable.
MatrixArgument readMatrixArgument(const std::string& path, const Hdf5Choice& inside,
                                  const std::function<bool(std::string_view)>& keepCell,
                                  size_t threads, const StoreBudget& budget = StoreBudget(),
                                  ReadProgress* progress = nullptr);

#endif  // CLUSTSPLIT_SPARSE_CELL_RANGER_H_
