// See hdf5_matrix.h: a build without HDF5's library recognises HDF5 files
// and refuses them.
#include "platform/platform.h"
#include "sparse/hdf5_matrix.h"

bool readsHdf5() {
  return false;
}

std::string loadHdf5Matrix(const std::string& path, const Hdf5Choice&,
                           const std::function<bool(std::string_view)>&, SparseMatrix*, size_t,
                           ReadProgress*) {
  return path +
         ": this build reads no HDF5 files: write the matrix as text or as a Cell Ranger"
         " folder first";
}
