// The gene rows of the matrix pass on several threads. Workers (the calling
// thread among them) take turns to read (and inflate) the matrix's next
// block of whole lines, route its rows into per-output pieces and write
// each output's pieces in input order, different files on different
// threads, so that the files hold exactly what one thread would write. A
// bounded ring of blocks keeps memory flat.
#ifndef CLUSTSPLIT_CLUSTERS_PARALLEL_PASS_H_
#define CLUSTSPLIT_CLUSTERS_PARALLEL_PASS_H_

#include <vector>

#include "clusters/matrix_pass.h"

// passGeneRows with tuning.threads workers (more than one). Returns false,
// having read nothing, when the system could not start its threads.
bool passGeneRowsInParallel(MatrixPass& pass, std::vector<ClusterOutput>& outputs,
                            const PassTuning& tuning);

#endif  // CLUSTSPLIT_CLUSTERS_PARALLEL_PASS_H_
