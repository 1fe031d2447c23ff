#!/usr/bin/env bash
# An atlas-like Cell Ranger folder, 20,000 genes × 30,000 cells with about
# 45 million stored counts, split as users split one: every cluster as
# text, every cluster as --format mtx, and one cluster; with the time and
# the peak memory of each against the bound of 12 bytes per kept stored
# value plus 64 MiB. Writes bench/results/atlas.md.
#
#   bench/atlas.sh [--data DIR] [--bin PATH] [--runs N] [--clusters K]
#
# DIR (default bench/data/atlas) is made when missing: generate_data.sh
# writes the dense matrix (about 1.2 GB, 92.5% zeros) and make_cellranger.sh
# the folder beside it, which takes a few minutes once.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

atlas="$bench_dir/data/atlas"
for ((k = 1; k <= $#; k++)); do
  if [ "${!k}" = --data ]; then
    next=$((k + 1))
    atlas="${!next}"
  fi
done
if [ ! -f "$atlas/matrix.txt" ]; then
  "$bench_dir/generate_data.sh" --genes 20000 --cells 30000 --zeros 0.925 "$atlas"
fi
folder_bench_setup atlas --data "$atlas" --runs 1 "$@"

timed_runs_or_die "$runs" "$work/text" "$snap" "$data/clusters.txt" "$folder" 0 "$last"
text_s=$RUN_MEDIAN text_kib=$RUN_KIB
timed_runs_or_die "$runs" "$work/mtx" "$snap" --format mtx "$data/clusters.txt" "$folder" 0 "$last"
mtx_s=$RUN_MEDIAN mtx_kib=$RUN_KIB
timed_runs_or_die "$runs" "$work/one" "$snap" "$data/clusters.txt" "$folder" 0 0
one_s=$RUN_MEDIAN one_kib=$RUN_KIB
timed_runs_or_die "$runs" "$work/dense" "$snap" "$data/clusters.txt" "$data/matrix.txt" 0 "$last"
dense_s=$RUN_MEDIAN dense_kib=$RUN_KIB
same_files text dense 0 "$last"

stored=$(zcat "$folder/matrix.mtx.gz" | awk '!/^%/ && !seen++ { print $3 }')
bound=$(bound_kib "$stored")

report="$bench_dir/results/atlas.md"
{
  echo "# An atlas-like Cell Ranger folder"
  echo
  echo "$(date '+%Y-%m-%d %H:%M'), $(describe_machine)."
  echo "clustsplit: $(describe_binary "$snap" "$bin")."
  echo "Data: \`$(basename "$data")/filtered_feature_bc_matrix\` ($(du -m "$folder/matrix.mtx.gz" | cut -f1) MB"
  echo "\`matrix.mtx.gz\`, $stored stored values, ordered by cell), made from \`matrix.txt\`"
  echo "($(du -m "$data/matrix.txt" | cut -f1) MB). Median of $runs run(s); peak memory is GNU time's maximum resident set;"
  echo "the bound is 12 bytes per stored value plus 64 MiB ($(mib "$bound") MiB)."
  echo
  echo "| run | wall s | peak MiB | peak ÷ bound |"
  echo "|---|---:|---:|---:|"
  echo "| folder, clusters 0..$last as text | $text_s | $(mib "$text_kib") | $(ratio "$text_kib" "$bound") |"
  echo "| folder, clusters 0..$last, \`--format mtx\` | $mtx_s | $(mib "$mtx_kib") | $(ratio "$mtx_kib" "$bound") |"
  echo "| folder, cluster 0 as text | $one_s | $(mib "$one_kib") | |"
  echo "| dense matrix, clusters 0..$last | $dense_s | $(mib "$dense_kib") | |"
  echo
  echo "The folder's text outputs are byte for byte the dense split's."
} >"$report"
cat "$report"
