#!/usr/bin/env bash
# Builds bench/dense_to_cellranger.cpp (into bench/.build/) and turns the
# bench's dense matrix into a Cell Ranger folder: barcodes.tsv.gz,
# features.tsv.gz and matrix.mtx.gz, gzip-compressed, ordered by cell.
#
#   bench/make_cellranger.sh                    # bench/data/matrix.txt -> bench/data/filtered_feature_bc_matrix
#   bench/make_cellranger.sh MATRIX OUTDIR
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bin="$(helper_binary dense_to_cellranger)"
matrix="${1:-$bench_dir/data/matrix.txt}"
outdir="${2:-$(dirname "$matrix")/filtered_feature_bc_matrix}"
[ -f "$matrix" ] || { echo "$(basename "$0"): no matrix at $matrix (run bench/generate_data.sh)" >&2; exit 2; }
mkdir -p "$outdir"
"$bin" "$matrix" "$outdir"
for name in barcodes.tsv features.tsv matrix.mtx; do
  gzip -n -f "$outdir/$name"
done
echo "$outdir"
