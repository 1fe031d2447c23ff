// A sparse count matrix as Cell Ranger writes it (a Matrix Market coordinate
// file, one cell name a line, one feature a line), loaded once and read back
// as the dense text matrix it stands for: a header of the cell names, then
// one row per feature with its name and a value per cell, "0" where nothing
// is stored. Only the stored values of the cells a run can select are kept,
// regrouped so that rows can be made one after another.
#ifndef CLUSTSPLIT_SPARSE_MATRIX_MARKET_H_
#define CLUSTSPLIT_SPARSE_MATRIX_MARKET_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "input/byte_source.h"
#include "sparse/sparse_store.h"

// What to load. Each open function gives the input's content from its start;
// the matrix may be read more than once.
struct SparseInputs {
  std::string barcodesPath;
  std::string featuresPath;
  std::string matrixPath;
  std::function<ByteSource()> openBarcodes;
  std::function<ByteSource()> openFeatures;
  std::function<ByteSource()> openMatrix;
};

// Bytes of whole lines of the Matrix Market file parsed at a time: large
// blocks keep the hand-overs between threads few, and each hand-over of the
// reading moves the inflater's state to another core. Each block in flight
// holds about four times its text in parsed entries: with twelve workers
// parsing, 512 KiB took the time of 1 MiB on a 15-CPU machine, and 31 MiB
// less.
constexpr size_t kEntryBlockBytes = 1 << 19;

// How the Matrix Market file is cut into blocks and spread over threads.
// Any setting loads the same matrix.
struct LoadTuning {
  size_t threads = 1;  // 1: the entries are read on the calling thread alone
  size_t blockBytes = kEntryBlockBytes;
};

// Loads the inputs, keeping the stored values of the cells |keepCell|
// accepts. Returns the empty text, or why the inputs cannot be used, naming
// the file and line ("m.mtx: line 7: a second entry for row 3, column 2").
[[nodiscard]] std::string loadSparseMatrix(const SparseInputs& inputs,
                                           const std::function<bool(std::string_view)>& keepCell,
                                           SparseMatrix* matrix,
                                           const LoadTuning& tuning = LoadTuning());

// Whether |text|, a file's first line, starts with the Matrix Market banner.
bool startsWithMatrixMarket(std::string_view text);
// Whether |source|'s content starts with the Matrix Market banner, after a
// UTF-8 byte-order mark if there is one.
bool startsWithMatrixMarket(ByteSource& source);

#endif  // CLUSTSPLIT_SPARSE_MATRIX_MARKET_H_
