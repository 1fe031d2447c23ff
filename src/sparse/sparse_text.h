// The dense text a loaded sparse matrix stands for (matrix_market.h), made
// as the matrix pass reads it: its header line through a byte source, for
// the pass's line reader, and its gene rows as a source of blocks of whole
// lines, which the pass's workers make alongside one another.
#ifndef CLUSTSPLIT_SPARSE_SPARSE_TEXT_H_
#define CLUSTSPLIT_SPARSE_SPARSE_TEXT_H_

#include <cstddef>
#include <cstdint>

#include "input/byte_source.h"
#include "input/line_blocks.h"
#include "sparse/matrix_market.h"

// Stored values sorted into rows at a time, at the least; more when there
// are many kept cells, so that walking them all stays cheap.
constexpr uint64_t kRowBlockEntries = 1 << 17;

// The header line of |matrix|'s text and nothing after it. A reader of it
// decides the matrix's layout on the header alone, as it would on the
// whole text: a sparse matrix's rows never end in a tab and have a field
// more than the header has cells. |matrix| must outlive the source.
ByteSource sparseHeaderText(const SparseMatrix& matrix, ReadObserver* progress = nullptr);

// The gene rows of |matrix|'s text, every row once and in order, in blocks
// of about |blockBytes| (at least a row); |progress|, when given, is told
// of the bytes of rows made, a claim at a time. |matrix| must outlive the
// source.
LineBlockSource sparseRows(const SparseMatrix& matrix, size_t blockBytes,
                           ReadObserver* progress = nullptr,
                           uint64_t blockEntries = kRowBlockEntries);

#endif  // CLUSTSPLIT_SPARSE_SPARSE_TEXT_H_
