#!/usr/bin/env bash
# What a compressed matrix costs: splitting matrix.txt.gz against the time of
# inflating it alone (igzip -dc, and zcat) and of splitting matrix.txt; and
# where igzip and bgzip are installed, splitting each of matrix.txt.gz and
# matrix.txt.bgz (bgzip's members, which clustsplit inflates on several
# threads) against igzip -dc of the same file, in alternating runs.
# Writes bench/results/gzip.md.
#
#   bench/gzip.sh [--data DIR] [--bin PATH] [--runs N] [--clusters K]
#
# DIR holds matrix.txt and clusters.txt (default bench/data, generated when
# missing); matrix.txt.gz is made beside them with gzip -6 when missing, and
# matrix.txt.bgz with bgzip.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

data="$bench_dir/data"
bin="$(default_binary)"
runs=11
clusters=20
parse_data_options "$@"
require_time
[ -f "$data/matrix.txt" ] || "$bench_dir/generate_data.sh" "$data"
[ -f "$data/matrix.txt.gz" ] || gzip -6 -k "$data/matrix.txt"
if command -v bgzip >/dev/null && [ ! -f "$data/matrix.txt.bgz" ]; then
  bgzip -c "$data/matrix.txt" >"$data/matrix.txt.bgz"
fi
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

# against_igzip FILE: igzip -dc of FILE and the split of FILE in alternating
# runs; sets AGAINST, the table row.
against_igzip() {
  local name="$1" inflate split
  inflate=(sh -c "igzip -dc '$data/$name' > /dev/null")
  split=("$snap" "$data/clusters.txt" "$data/$name" 0 "$last")
  alternating_runs "$runs" "$work/igzip-$name" inflate "$work/split-$name" split
  for ((i = 0; i <= last; i++)); do
    cmp -s "$work/plain/$i.txt" "$work/split-$name/$i.txt" || die "$i.txt of $name differs"
  done
  AGAINST="| $name | $ALT_A ($ALT_A_RANGE) | $ALT_B ($ALT_B_RANGE) | $ALT_RATIO ($ALT_SPREAD) |"
}
rows=()
if [ -n "$igzip_s" ]; then
  against_igzip matrix.txt.gz
  rows+=("$AGAINST")
  if [ -f "$data/matrix.txt.bgz" ]; then
    against_igzip matrix.txt.bgz
    rows+=("$AGAINST")
  fi
fi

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
  if [ ${#rows[@]} -gt 0 ]; then
    echo
    echo "Against igzip -dc of the same file, in $runs alternating runs (median, fastest-slowest;"
    echo "the ratio of the medians, and the lowest-highest ratio of a split to the igzip run before it):"
    echo
    echo "| file | igzip -dc s | clustsplit s | ratio |"
    echo "|---|---:|---:|---:|"
    printf '%s\n' "${rows[@]}"
  fi
} >"$report"
cat "$report"
