// See hdf5_matrix.h.
#include "sparse/hdf5_matrix.h"

#include <hdf5.h>

bool readsHdf5() {
  return true;
}

std::string loadHdf5Matrix(const std::string& path, const Hdf5Choice&,
                           const std::function<bool(std::string_view)>&, SparseMatrix*) {
  return path + ": not read yet";
}
