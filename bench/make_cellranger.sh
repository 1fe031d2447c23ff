#!/usr/bin/env bash
# Builds bench/dense_to_cellranger.cpp (into bench/.build/) and turns the
# bench's dense matrix into a Cell Ranger folder: barcodes.tsv.gz,
# features.tsv.gz and matrix.mtx.gz, gzip-compressed, ordered by cell.
#
#   bench/make_cellranger.sh                    # bench/data/matrix.txt -> bench/data/filtered_feature_bc_matrix
#   bench/make_cellranger.sh MATRIX OUTDIR
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bin="$here/.build/dense_to_cellranger"
cxx="${CXX:-g++}"
if [ ! -x "$bin" ] || [ "$here/dense_to_cellranger.cpp" -nt "$bin" ]; then
  mkdir -p "$here/.build"
  "$cxx" -std=c++17 -O2 -Wall -Wextra -o "$bin.tmp" "$here/dense_to_cellranger.cpp"
  mv "$bin.tmp" "$bin"
fi
matrix="${1:-$here/data/matrix.txt}"
outdir="${2:-$(dirname "$matrix")/filtered_feature_bc_matrix}"
[ -f "$matrix" ] || { echo "$(basename "$0"): no matrix at $matrix (run bench/generate_data.sh)" >&2; exit 2; }
mkdir -p "$outdir"
"$bin" "$matrix" "$outdir"
for name in barcodes.tsv features.tsv matrix.mtx; do
  gzip -n -f "$outdir/$name"
done
echo "$outdir"
