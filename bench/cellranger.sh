#!/usr/bin/env bash
# A Cell Ranger folder against the dense matrix it was made from: the full
# split of each, one cluster of the folder, and R (readMM, as.matrix and
# fwrite per cluster), with peak memory against the bound of 12 bytes per
# kept stored value plus 64 MiB. Writes bench/results/cellranger.md.
#
#   bench/cellranger.sh [--data DIR] [--bin PATH] [--runs N] [--clusters K]
#
# DIR holds matrix.txt and clusters.txt (default bench/data, generated when
# missing); the folder filtered_feature_bc_matrix/ is made beside them by
# make_cellranger.sh when missing. R needs r-cran-matrix and r-cran-data.table;
# without them the R line is skipped.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

folder_bench_setup cellranger "$@"

# The full splits in alternating runs, so that a change in the machine's
# speed falls on both alike.
dense_cmd=("$snap" "$data/clusters.txt" "$data/matrix.txt" 0 "$last")
folder_cmd=("$snap" "$data/clusters.txt" "$folder" 0 "$last")
alternating_runs "$runs" "$work/dense" dense_cmd "$work/folder" folder_cmd
dense_s=$ALT_A dense_kib=$ALT_A_KIB dense_range=$ALT_A_RANGE
folder_s=$ALT_B folder_kib=$ALT_B_KIB folder_range=$ALT_B_RANGE
folder_ratio=$ALT_RATIO folder_spread=$ALT_SPREAD
same_files folder dense 0 "$last"
timed_runs_or_die "$runs" "$work/dense_one" "$snap" "$data/clusters.txt" "$data/matrix.txt" 0 0
timed_runs_or_die "$runs" "$work/folder_one" "$snap" "$data/clusters.txt" "$folder" 0 0
one_s=$RUN_MEDIAN one_kib=$RUN_KIB
same_files folder_one dense_one 0 0

# Stored values the runs keep: all of them for the full split, cluster 0's
# cells' for the one cluster.
stored=$(zcat "$folder/matrix.mtx.gz" | awk '!/^%/ && !seen++ { print $3 }')
kept_one=$(zcat "$folder/matrix.mtx.gz" | awk -v clusters="$data/clusters.txt" -v barcodes=<(zcat "$folder/barcodes.tsv.gz") '
  BEGIN {
    while ((getline line < clusters) > 0) { split(line, f, " "); if (f[2] == "0") zero[f[1]] = 1 }
    n = 0
    while ((getline name < barcodes) > 0) { n++; if (name in zero) col[n] = 1 }
  }
  /^%/ { next }
  !size { size = 1; next }
  ($2 in col) { kept++ }
  END { print kept + 0 }')

r_line="| R: readMM, as.matrix, fwrite per cluster | (not run: R with Matrix and data.table is missing) | | |"
if command -v Rscript >/dev/null && Rscript -e 'library(Matrix); library(data.table)' >/dev/null 2>&1; then
  timed_runs_or_die 1 "$work/r" Rscript "$bench_dir/peers/split_cellranger.R" "$data/clusters.txt" "$folder" 0 "$last"
  r_s=$RUN_MEDIAN r_kib=$RUN_KIB
  same_peer_files r dense 0 "$last"
  r_line="| R: readMM, as.matrix, fwrite per cluster | $r_s | $(ratio "$r_s" "$folder_s")× the folder's time | $(mib "$r_kib") |"
fi

report="$bench_dir/results/cellranger.md"
{
  echo "# A Cell Ranger folder"
  echo
  echo "$(date '+%Y-%m-%d %H:%M'), $(describe_machine)."
  echo "clustsplit: $(describe_binary "$snap" "$bin")."
  echo "Data: \`$(basename "$data")/matrix.txt\` ($(du -m "$data/matrix.txt" | cut -f1) MB) and the folder made from it"
  echo "by \`make_cellranger.sh\` ($(du -m "$folder/matrix.mtx.gz" | cut -f1) MB \`matrix.mtx.gz\`, $stored stored values, ordered by cell)."
  echo "Median of $runs runs (R: one), the two full splits alternating (fastest-slowest; the"
  echo "ratio of the medians, and the lowest-highest ratio of a folder's run to the dense run"
  echo "before it); peak memory is GNU time's maximum resident set."
  echo
  echo "| run | wall s | ratio | peak MiB |"
  echo "|---|---:|---|---:|"
  echo "| dense matrix, clusters 0..$last | $dense_s ($dense_range) | 1.00× | $(mib "$dense_kib") |"
  echo "| folder, clusters 0..$last | $folder_s ($folder_range) | ${folder_ratio}× the dense split ($folder_spread) | $(mib "$folder_kib") |"
  echo "| folder, cluster 0 | $one_s | | $(mib "$one_kib") |"
  echo "$r_line"
  echo
  echo "Memory against 12 bytes per kept stored value plus 64 MiB:"
  echo
  echo "| run | values kept | bound MiB | peak MiB | peak ÷ bound |"
  echo "|---|---:|---:|---:|---:|"
  echo "| folder, clusters 0..$last | $stored | $(mib "$(bound_kib "$stored")") | $(mib "$folder_kib") | $(ratio "$folder_kib" "$(bound_kib "$stored")") |"
  echo "| folder, cluster 0 | $kept_one | $(mib "$(bound_kib "$kept_one")") | $(mib "$one_kib") | $(ratio "$one_kib" "$(bound_kib "$kept_one")") |"
  echo
  echo "Every output file of the folder is byte for byte the dense split's (R's with a tab added at"
  echo "each line's end, which fwrite does not write)."
} >"$report"
cat "$report"
