#!/usr/bin/env bash
# What a compressed matrix costs: splitting matrix.txt.gz against the time of
# inflating it alone (igzip -dc, and zcat) and of splitting matrix.txt; and
# where igzip and bgzip are installed, splitting each of matrix.txt.gz and
# matrix.txt.bgz (bgzip's members, which clustsplit inflates on several
# threads) against igzip -dc of the same file, in alternating runs; and where
# xz, zstd and bzip2 are installed and the binary reads their format,
# splitting matrix.txt.xz, .zst and .bz2 against their decompressor alone.
# Writes bench/results/gzip.md.
#
#   bench/gzip.sh [--data DIR] [--bin PATH] [--runs N] [--clusters K]
#
# DIR holds matrix.txt and clusters.txt (default bench/data, generated when
# missing); matrix.txt.gz is made beside them with gzip -6 when missing,
# matrix.txt.bgz with bgzip, and the others with each tool's default level
# (xz and bzip2 take about a minute each, once).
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

# against TOOL FILE: TOOL -dc of FILE and the split of FILE in alternating
# runs; sets AGAINST, the table row.
against() {
  local tool="$1" name="$2" inflate split
  inflate=(sh -c "$tool -dc '$data/$name' > /dev/null")
  split=("$snap" "$data/clusters.txt" "$data/$name" 0 "$last")
  alternating_runs "$runs" "$work/igzip-$name" inflate "$work/split-$name" split
  for ((i = 0; i <= last; i++)); do
    cmp -s "$work/plain/$i.txt" "$work/split-$name/$i.txt" || die "$i.txt of $name differs"
  done
  AGAINST="| $name | \`$tool -dc\` $ALT_A ($ALT_A_RANGE) | $ALT_B ($ALT_B_RANGE) | $ALT_RATIO ($ALT_SPREAD) |"
}
rows=()
if [ -n "$igzip_s" ]; then
  against igzip matrix.txt.gz
  rows+=("$AGAINST")
  if [ -f "$data/matrix.txt.bgz" ]; then
    against igzip matrix.txt.bgz
    rows+=("$AGAINST")
  fi
fi
# The other formats, each decoded on a thread of its own ahead of the split.
skipped=()
for format in xz:xz zstd:zst bzip2:bz2; do
  tool=${format%%:*} name="matrix.txt.${format##*:}"
  if ! command -v "$tool" >/dev/null; then
    skipped+=("$tool (not installed)")
    continue
  fi
  # Whether this build reads the format: a matrix of one cell.
  mkdir -p "$work/probe"
  printf 'gene\tc\nG\t1\n' | "$tool" -c >"$work/probe/m.$tool"
  echo "c 0" >"$work/probe/clusters.txt"
  if ! (cd "$work/probe" && "$snap" clusters.txt "m.$tool" 0 0 >/dev/null 2>&1); then
    skipped+=("$name (this build does not read $tool)")
    continue
  fi
  [ -f "$data/$name" ] || "$tool" -q -c "$data/matrix.txt" >"$data/$name"
  against "$tool" "$name"
  rows+=("$AGAINST")
done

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
    echo "Against the decompressor alone on the same file, in $runs alternating runs (median,"
    echo "fastest-slowest; the ratio of the medians, and the lowest-highest ratio of a split to the"
    echo "decompressor's run before it):"
    echo
    echo "| file | decompressor s | clustsplit s | ratio |"
    echo "|---|---:|---:|---:|"
    printf '%s\n' "${rows[@]}"
  fi
  [ ${#skipped[@]} -eq 0 ] || for s in "${skipped[@]}"; do echo "- skipped: $s"; done
} >"$report"
cat "$report"
