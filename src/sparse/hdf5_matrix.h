// Matrices in HDF5 files as single-cell tools write them: Cell Ranger's .h5
// (version 3 and later, and version 2's one group per genome), AnnData's
// .h5ad and velocyto's loom. Each is loaded as the Matrix Market files are
// (matrix_market.h): the stored values of the cells a run keeps, read as
// the dense text matrix the file stands for, its cells in file order in the
// header and one row per gene in file order.
#ifndef CLUSTSPLIT_SPARSE_HDF5_MATRIX_H_
#define CLUSTSPLIT_SPARSE_HDF5_MATRIX_H_

#include <functional>
#include <string>
#include <string_view>

#include "console/read_progress.h"
#include "sparse/sparse_store.h"

// What the command line picks inside an HDF5 file.
struct Hdf5Choice {
  std::string group;  // a Cell Ranger 2 file's genome
  std::string layer;  // an AnnData or loom layer instead of the main matrix
  bool raw = false;   // AnnData's raw/X with raw/var's names
  bool any() const { return !group.empty() || !layer.empty() || raw; }
};

// What a matrix has of what an Hdf5Choice may pick.
struct ChoicesHad {
  bool groups = false;
  bool layers = false;
  bool raw = false;
};

// The first option of |choice| that a matrix of |kind| ("a loom file")
// lacks, as a fault: "--layer counts does not apply: a Cell Ranger file has
// no layers"; the empty text when there is none.
inline std::string choiceFault(const Hdf5Choice& choice, const std::string& kind, ChoicesHad had) {
  const std::string lacks = " does not apply: " + kind + " has no ";
  if (!choice.group.empty() && !had.groups)
    return "--group " + choice.group + lacks + "genome groups";
  if (!choice.layer.empty() && !had.layers) return "--layer " + choice.layer + lacks + "layers";
  if (choice.raw && !had.raw) return "--raw" + lacks + "raw matrix";
  return {};
}

// Whether this build reads HDF5 files.
bool readsHdf5();

// Loads the matrix of the HDF5 file |path| as |choice| picks it, keeping the
// stored values of the cells |keepCell| accepts, on up to |threads|
// threads; |progress|, when given, is set to the file's size and follows
// the reading of the values. Returns the empty text, or
// why the file cannot be used, naming it ("m.h5: matrix/indices: gene 300
// at entry 12, but the matrix has 230 genes").
[[nodiscard]] std::string loadHdf5Matrix(const std::string& path, const Hdf5Choice& choice,
                                         const std::function<bool(std::string_view)>& keepCell,
                                         SparseMatrix* matrix, size_t threads = 1,
                                         ReadProgress* progress = nullptr);

#endif  // CLUSTSPLIT_SPARSE_HDF5_MATRIX_H_
