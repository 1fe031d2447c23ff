#!/usr/bin/env bash
# Scale runs of clustsplit, beyond what the tests use: a matrix line over
# 64 MiB (a header of 2 million cells, and a gene row as long), a cluster file
# of 2 million cells, and a matrix over 4 GiB. Each run's output is checked
# against a plain reference (all of it, or its first and last rows and its
# row count for the 4 GiB matrix), and its wall time and peak memory (GNU
# time's maximum resident set) are printed. Not part of CI.
#
#   bench/large_inputs.sh [--bin PATH] [--work DIR] [--only wide,clusters,large] [--keep]
#
#   --bin PATH   the binary (default $CLUSTSPLIT; else a Release build of this
#                tree is made in the work directory)
#   --work DIR   scratch directory (default a new one under /var/tmp), removed
#                at the end unless --keep
#   --only LIST  the runs to make (default all)
#
# The 4 GiB run needs 15 GB free in the work directory and is skipped with a
# message otherwise; its matrix is generated streaming.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

repo="$repo_dir"
bin="${CLUSTSPLIT:-}"
work=""
only="wide,clusters,large"
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --bin) bin="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    --only) only="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "large_inputs.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done

if [ -z "$work" ]; then work="$(mktemp -d /var/tmp/clustsplit_large_inputs.XXXXXX)"; fi
mkdir -p "$work"
if [ "$keep" -eq 0 ]; then trap 'rm -rf "$work"' EXIT; fi

require_time
if [ -z "$bin" ]; then
  cmake -S "$repo" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DCLUSTSPLIT_TESTS=OFF >/dev/null
  cmake --build "$work/build" -j"$(nproc)" >/dev/null
  bin="$work/build/clustsplit"
fi
bin="$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"

helper="$bench_dir/large_inputs.py"

results=()

# Runs clustsplit on the data in $1 for clusters $2..$3 in the output
# directory $1/out, and records wall time and peak memory under the name $4.
timed_split() {
  local data="$1" first="$2" last="$3" name="$4"
  timed_runs_or_die 1 "$data/out" "$bin" "$data/clusters.txt" "$data/matrix.txt" "$first" "$last"
  results+=("$(awk -v n="$name" -v s="$RUN_MEDIAN" -v k="$RUN_KIB" \
    'BEGIN { printf "%-44s %9.1f s %9.1f MiB", n, s, k / 1024 }')")
  echo "  ${results[-1]}"
}

wanted() { in_list "$1" "$only"; }

if wanted wide; then
  echo "wide: a header and a gene row over 64 MiB, 2 million cells"
  mkdir -p "$work/wide"
  python3 "$helper" wide "$work/wide"
  echo "  matrix $(du -m "$work/wide/matrix.txt" | cut -f1) MiB, longest line" \
    "$(awk '{ if (length($0) > n) n = length($0) } END { print int(n / 1048576) }' \
      "$work/wide/matrix.txt") MiB"
  timed_split "$work/wide" 0 3 "2M-cell header + 64 MiB rows, 4 clusters"
  python3 "$helper" check-all "$work/wide" "$work/wide/out" 0 3
  echo "  output checked against the reference"
  rm -rf "$work/wide"
fi

if wanted clusters; then
  echo "clusters: a cluster file of 2 million cells"
  mkdir -p "$work/clusters"
  python3 "$helper" clusters "$work/clusters"
  echo "  cluster file $(du -m "$work/clusters/clusters.txt" | cut -f1) MiB"
  timed_split "$work/clusters" 0 7 "2M-cell cluster file, 8 clusters"
  python3 "$helper" check-all "$work/clusters" "$work/clusters/out" 0 7
  echo "  output checked against the reference"
  rm -rf "$work/clusters"
fi

if wanted large; then
  echo "large: a matrix over 4 GiB"
  free_kib="$(df --output=avail -k "$work" | tail -n 1)"
  if [ "$free_kib" -lt $((15 * 1000 * 1000)) ]; then
    echo "  skipped: $((free_kib / 1000 / 1000)) GB free in $work, 15 GB needed"
  else
    mkdir -p "$work/large"
    rows="$(python3 "$helper" large "$work/large" $((4 * 1024 * 1024 * 1024 + 64 * 1024 * 1024)))"
    echo "  matrix $(du -m "$work/large/matrix.txt" | cut -f1) MiB, $rows gene rows"
    timed_split "$work/large" 0 3 "4 GiB matrix, 4 clusters"
    lines="$(python3 "$helper" check-sample "$work/large" "$work/large/out" 0 3 "$rows")"
    for cluster in 0 1 2 3; do
      got="$(wc -l < "$work/large/out/$cluster.txt")"
      if [ "$got" -ne "$lines" ]; then
        echo "large: $cluster.txt has $got lines, wanted $lines" >&2
        exit 1
      fi
    done
    echo "  first and last rows checked against the reference, $lines lines in each file"
    rm -rf "$work/large"
  fi
fi

echo
echo "binary: $bin"
printf '%s\n' "${results[@]}"
