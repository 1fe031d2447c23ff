// The gene rows of the matrix pass on several threads, as an ordered
// pipeline (pipeline/ordered_pipeline.h): a worker claims the matrix's next
// block of whole lines (reading and inflating it, or noting which rows of a
// sparse matrix to make), makes it, routes its rows into one piece of text
// per output, and every output file takes the pieces in input order, on
// whichever thread gets there first. The files hold exactly what one thread
// writes, and the ring of blocks keeps memory flat.
#ifndef CLUSTSPLIT_CLUSTERS_PARALLEL_PASS_H_
#define CLUSTSPLIT_CLUSTERS_PARALLEL_PASS_H_

#include <vector>

#include "clusters/matrix_pass.h"
#include "clusters/row_routing.h"
#include "input/line_blocks.h"

// Routes |rows|' lines along |routes| into |outputs| on up to
// tuning.threads workers, the calling thread among them, and adds the short
// rows to |shortRows|, the first of them on line 2.
void routeRowsInParallel(const LineBlockSource& rows, const RowRoutes& routes,
                         std::vector<ClusterOutput>& outputs, LineTally& shortRows,
                         const PassTuning& tuning);

#endif  // CLUSTSPLIT_CLUSTERS_PARALLEL_PASS_H_
