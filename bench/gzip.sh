#!/usr/bin/env bash
# What a compressed matrix costs: splitting matrix.txt.gz against the time of
# inflating it alone (igzip -dc, and zcat) and of splitting matrix.txt.
# Writes bench/results/gzip.md.
#
#   bench/gzip.sh [--data DIR] [--bin PATH] [--runs N] [--clusters K]
#
# DIR holds matrix.txt and clusters.txt (default bench/data, generated when
# missing); matrix.txt.gz is made beside them with gzip -6 when missing.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

data="$bench_dir/data"
bin="$(default_binary)"
runs=5
clusters=20
parse_data_options "$@"
require_time
[ -f "$data/matrix.txt" ] || "$bench_dir/generate_data.sh" "$data"
[ -f "$data/matrix.txt.gz" ] || gzip -6 -k "$data/matrix.txt"
work="$bench_dir/results/runs/gzip"
mkdir -p "$work"
snap="$work/clustsplit"
snapshot_binary "$bin" "$snap"
last=$((clusters - 1))

timed_runs_or_die "$runs" "$work/zcat" sh -c "zcat '$data/matrix.txt.gz' > /dev/null"
zcat_s=$RUN_MEDIAN
igzip_s=""
if command -v igzip >/dev/null; then
  timed_runs_or_die "$runs" "$work/igzip" sh -c "igzip -dc '$data/matrix.txt.gz' > /dev/null"
  igzip_s=$RUN_MEDIAN
fi
timed_runs_or_die "$runs" "$work/plain" "$snap" "$data/clusters.txt" "$data/matrix.txt" 0 "$last"
plain_s=$RUN_MEDIAN
timed_runs_or_die "$runs" "$work/packed" "$snap" "$data/clusters.txt" "$data/matrix.txt.gz" 0 "$last"
packed_s=$RUN_MEDIAN
cmp -s "$work/plain.stdout" "$work/packed.stdout" || die "the count lines differ"
for ((i = 0; i <= last; i++)); do
  cmp -s "$work/plain/$i.txt" "$work/packed/$i.txt" || die "$i.txt differs"
done
floor=$(awk -v a="$zcat_s" -v b="$plain_s" 'BEGIN { printf "%.3f", a + b }')

report="$bench_dir/results/gzip.md"
{
  echo "# A compressed matrix"
  echo
  echo "$(date '+%Y-%m-%d %H:%M'), $(describe_machine)."
  echo "clustsplit: $(describe_binary "$snap" "$bin"). Clusters 0..$last; median of $runs runs."
  echo
  echo "| command | wall s |"
  echo "|---|---:|"
  echo "| \`zcat matrix.txt.gz > /dev/null\` | $zcat_s |"
  [ -z "$igzip_s" ] || echo "| \`igzip -dc matrix.txt.gz > /dev/null\` | $igzip_s |"
  echo "| clustsplit on matrix.txt | $plain_s |"
  echo "| the two added | $floor |"
  echo "| clustsplit on matrix.txt.gz | $packed_s |"
  echo
  echo "Splitting the compressed file costs $(ratio "$packed_s" "$floor")× the time of zcat plus"
  echo "splitting the plain file${igzip_s:+, and $(ratio "$packed_s" "$igzip_s")× the time of igzip -dc alone}; every output file"
  echo "is byte for byte the same."
} >"$report"
cat "$report"
