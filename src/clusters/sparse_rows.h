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

#endif  // CLUSTSPLIT_CLUSTERS_SPARSE_ROWS_H_
