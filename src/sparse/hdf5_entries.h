// The stored values of a compressed sparse matrix in an HDF5 file (the
// arrays data, indices and indptr of a group, as Cell Ranger and AnnData
// write them), read on several threads: HDF5 hands over each chunk as it
// is stored, and the chunks are inflated and their kept values made
// alongside one another.
#ifndef CLUSTSPLIT_SPARSE_HDF5_ENTRIES_H_
#define CLUSTSPLIT_SPARSE_HDF5_ENTRIES_H_

#include <hdf5.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "input/byte_source.h"
#include "sparse/hdf5_file.h"

namespace h5 {

// Where the arrays are and what they stand for: one offset in indptr for
// each cell (Cell Ranger's columns, AnnData's CSR rows) or for each gene
// (AnnData's CSC columns), the index of the other in indices.
struct CompressedArrays {
  std::string group;
  bool byCell = true;
  uint64_t cells = 0;
  uint64_t genes = 0;
};

// Reads the stored values of the cells |kept| keeps into it, on up to
// |threads| threads; a fault (an offset or index out of range, damaged
// data) is thrown. |progress|, when given, is told of the stored bytes read
// (or, where HDF5 decodes them, their share of the file).
void readCompressedEntries(hid_t file, const CompressedArrays& arrays, KeptValues& kept,
                           size_t threads, ReadObserver* progress = nullptr);

}  // namespace h5

#endif  // CLUSTSPLIT_SPARSE_HDF5_ENTRIES_H_
