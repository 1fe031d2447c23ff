// The gene rows of the matrix pass on several threads, as an ordered
// pipeline (pipeline/ordered_pipeline.h): a worker reads (and inflates) the
// matrix's next block of whole lines, routes its rows into one piece of text
// per output, and every output file takes the pieces in input order, on
// whichever thread gets there first. The files hold exactly what one thread
// writes, and the ring of blocks keeps memory flat.
#ifndef CLUSTSPLIT_CLUSTERS_PARALLEL_PASS_H_
#define CLUSTSPLIT_CLUSTERS_PARALLEL_PASS_H_

#include <vector>

#include "clusters/matrix_pass.h"
#include "clusters/row_routing.h"
#include "input/line_reader.h"

// Routes the rest of |reader|'s lines along |routes| into |outputs| on up
// to tuning.threads workers, the calling thread among them, and adds the
// short rows to |shortRows|, the first of them on line 2.
void routeRowsInParallel(LineReader& reader, const RowRoutes& routes,
                         std::vector<ClusterOutput>& outputs, LineTally& shortRows,
                         const PassTuning& tuning);

#endif  // CLUSTSPLIT_CLUSTERS_PARALLEL_PASS_H_
