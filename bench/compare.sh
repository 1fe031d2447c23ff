#!/usr/bin/env bash
# Times clustsplit against the tools a user would otherwise split a matrix
# with, on the same files in one run, checks that each produced the same cells
# per cluster, and prints a Markdown table (also written to --out).
#
#   bench/compare.sh [options]
#
#   --data DIR       matrix.txt and clusters.txt (default bench/data; made with
#                    bench/generate_data.sh when missing)
#   --bin PATH       clustsplit binary (default $CLUSTSPLIT, else
#                    build/clustsplit)
#   --runs N         timed runs of each tool; the median is reported (default 3)
#   --slow-runs N    runs of the one-pass awk split, the slowest peer (default 1)
#   --single K       the cluster of the single-cluster case (default 0, the largest)
#   --only LIST      comma-separated tools to run besides clustsplit, of
#                    cp,cut,awk,pandas,datatable (default all that are installed)
#   --out FILE       the Markdown report (default bench/results/runs/compare.md,
#                    which git ignores)
#   --save           write the report to bench/results/compare.md, the one the
#                    repository keeps
#   --work DIR       scratch for the outputs (default bench/results/runs/compare)
#   --keep           leave the outputs in --work
#
# Every run of every tool gets a fresh, empty output directory. Wall time is
# bash's clock around the run, peak memory GNU time's %M (maximum resident set
# of the process and its children). The inputs are read once beforehand so
# that every tool finds them in the page cache.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

data="$bench_dir/data"
bin="$(default_binary)"
runs=3
slow_runs=1
single=0
only="cp,cut,awk,pandas,datatable"
out="$bench_dir/results/runs/compare.md"
work="$bench_dir/results/runs/compare"
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --data) data="$2"; shift 2 ;;
    --bin) bin="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --slow-runs) slow_runs="$2"; shift 2 ;;
    --single) single="$2"; shift 2 ;;
    --only) only="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --save) out="$bench_dir/results/compare.md"; shift ;;
    --work) work="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown argument $1 (see --help)" ;;
  esac
done
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || die "--runs: a positive number"
[[ "$slow_runs" =~ ^[1-9][0-9]*$ ]] || die "--slow-runs: a positive number"
[[ "$single" =~ ^-?[0-9]+$ ]] || die "--single: a cluster number"
require_time
wants() { in_list "$1" "$only"; }

matrix="$data/matrix.txt"
clusters="$data/clusters.txt"
if [ ! -f "$matrix" ] || [ ! -f "$clusters" ]; then
  note "no $matrix or $clusters: generating the default data set"
  "$bench_dir/generate_data.sh" "$data"
fi
matrix="$(cd "$(dirname "$matrix")" && pwd)/$(basename "$matrix")"
clusters="$(cd "$(dirname "$clusters")" && pwd)/$(basename "$clusters")"

mkdir -p "$work" "$(dirname "$out")"
work="$(cd "$work" && pwd)"
rm -rf "$work/out"
mkdir -p "$work/out"
snapshot_binary "$bin" "$work/clustsplit"
cs="$work/clustsplit"

# The clusters 0..K-1 of the cluster file, and each one's header positions.
read -r first last < <(awk '{ if (split($0, a, " ") >= 2 && (n == 0 || a[2] + 0 > m)) { m = a[2] + 0; n = 1 } }
                             END { print 0, (n ? m : 0) }' "$clusters")
genes=$(($(wc -l <"$matrix") - 1))
cells=$(head -n1 "$matrix" | awk -F'\t' '{ print NF }')
mt=$(cut -f1 "$matrix" | grep -c '^MT-' || true)
cluster_columns "$matrix" "$clusters" "$first" "$last" "$single" >"$work/columns.tsv"
single_cells=$(awk -F'\t' -v k="$single" '$1 == k { print $2 }' "$work/columns.tsv")
nclusters=$((last - first + 1))

cut_script "$matrix" "$work/columns.tsv" "$first" "$last" >"$work/cut_full.sh"
cut_script "$matrix" "$work/columns.tsv" "$single" "$single" >"$work/cut_single.sh"
{
  echo "M='$matrix'"
  awk -F'\t' -v k="$single" '$1 == k { print "cut -f " $4 " \"$M\" > " k ".txt" }' "$work/columns.tsv"
} >"$work/cutraw_single.sh"

# Which peers are here.
have_cut=0 have_awk=0 have_pandas=0 have_dt=0
if wants cut && cut --version 2>/dev/null | grep -q GNU; then have_cut=1; fi
if wants awk && command -v mawk >/dev/null; then have_awk=1; fi
if wants pandas && [ -x /usr/bin/python3 ] && /usr/bin/python3 -c 'import pandas' 2>/dev/null; then have_pandas=1; fi
if wants datatable && command -v Rscript >/dev/null &&
  Rscript -e 'suppressPackageStartupMessages(library(data.table))' >/dev/null 2>&1; then have_dt=1; fi
skipped=()
wants cut && [ $have_cut -eq 0 ] && skipped+=("GNU cut (not installed)")
wants awk && [ $have_awk -eq 0 ] && skipped+=("mawk (not installed: apt-get install -y mawk)")
wants pandas && [ $have_pandas -eq 0 ] && skipped+=("pandas (no /usr/bin/python3 with pandas: apt-get install -y python3-pandas)")
wants datatable && [ $have_dt -eq 0 ] && skipped+=("data.table (no Rscript with data.table: apt-get install -y r-cran-data.table)")

versions=()
versions+=("clustsplit: $(describe_binary "$cs" "$bin")")
[ $have_cut -eq 1 ] && versions+=("cut: $(cut --version | head -n1)")
[ $have_awk -eq 1 ] && versions+=("awk: $(mawk -W version 2>&1 | head -n1)")
[ $have_pandas -eq 1 ] && versions+=("pandas: $(/usr/bin/python3 -c 'import sys, pandas; print(pandas.__version__, "on Python", sys.version.split()[0])')")
dt_threads=""
if [ $have_dt -eq 1 ]; then
  dt_threads=$(Rscript -e 'suppressPackageStartupMessages(library(data.table)); cat(getDTthreads())')
  versions+=("data.table: $(Rscript -e 'suppressPackageStartupMessages(library(data.table)); cat(format(packageVersion("data.table")), "on", R.version.string)'), $dt_threads threads by default")
fi

# Results, by case id.
declare -A R_LABEL R_GROUP R_RUNS R_MED R_BEST R_KIB R_CHECK
ids=()
failures=0

# The check: the same cells, in the same order, and the same number of lines
# in every output file as clustsplit's, and the same count lines when the tool
# prints them. Whether the text is identical too (after dropping the tab that
# clustsplit writes after the last field) is told, not required.
header_cells() { head -n1 "$1" | tr '\t' '\n' | tail -n +2 | grep -v '^$' | md5sum | cut -c1-32; }
content_sum() { sed 's/\t$//' "$1" | md5sum | cut -c1-32; }
verify() {  # ID DIR REFDIR FIRST LAST COUNTS(0|1)
  local id="$1" dir="$2" ref="$3" a="$4" b="$5" counts="$6" k problems="" identical=1
  for ((k = a; k <= b; k++)); do
    if [ ! -f "$dir/$k.txt" ]; then
      problems+=" $k.txt missing;"
      continue
    fi
    if [ "$(header_cells "$dir/$k.txt")" != "$(header_cells "$ref/$k.txt")" ]; then
      problems+=" $k.txt: other cells;"
    fi
    local n m
    n=$(wc -l <"$dir/$k.txt")
    m=$(wc -l <"$ref/$k.txt")
    [ "$n" -eq "$m" ] || problems+=" $k.txt: $n lines, clustsplit $m;"
    if [ $identical -eq 1 ] && [ "$(content_sum "$dir/$k.txt")" != "$(content_sum "$ref/$k.txt")" ]; then
      identical=0
    fi
  done
  if [ "$counts" -eq 1 ] &&
    ! cmp -s <(grep '类有细胞数' "$dir.stdout") <(grep '类有细胞数' "$ref.stdout"); then
    problems+=" count lines differ;"
  fi
  if [ -n "$problems" ]; then
    R_CHECK[$id]="**MISMATCH**:$problems"
    failures=$((failures + 1))
    echo "MISMATCH: ${R_LABEL[$id]} differs from clustsplit:$problems" >&2
  elif [ $identical -eq 1 ]; then
    R_CHECK[$id]="same cells and rows; same text"
  else
    R_CHECK[$id]="same cells and rows; values written differently"
  fi
}

# measure ID GROUP RUNS CHECK LABEL -- CMD...: CHECK is "no", or
# "FIRST LAST COUNTS" against clustsplit's output of the group.
measure() {
  local id="$1" group="$2" n="$3" check="$4" label="$5"
  shift 6
  ids+=("$id")
  R_LABEL[$id]="$label" R_GROUP[$id]="$group" R_RUNS[$id]="$n" R_CHECK[$id]="not checked"
  note "$label: $n run(s)"
  timed_runs "$n" "$work/out/$id" "$@"
  R_MED[$id]=$RUN_MEDIAN R_BEST[$id]=$RUN_BEST R_KIB[$id]=$RUN_KIB
  if [ "$RUN_RC" -ne 0 ]; then
    note "$label: exit status $RUN_RC: $(head -c 400 "$work/out/$id.stderr")"
    R_CHECK[$id]="**FAILED** (exit status $RUN_RC)"
    failures=$((failures + 1))
    [ "$RUN_MEDIAN" != "n/a" ] || return 0
  fi
  note "$label: median ${R_MED[$id]} s, peak $(mib "${R_KIB[$id]}") MiB"
  if [ "$check" != "no" ] && [ "$RUN_RC" -eq 0 ]; then
    local a b c
    read -r a b c <<<"$check"
    verify "$id" "$work/out/$id" "$work/out/cs_$group" "$a" "$b" "$c"
  fi
}

# measure_script_peers GROUP FIRST LAST: the awk split, pandas and
# data.table (with its default threads, and with one) on clusters FIRST..LAST.
measure_script_peers() {
  local group="$1" from="$2" to="$3" check="$2 $3 1"
  [ $have_awk -eq 1 ] && measure "awk_$group" "$group" "$slow_runs" "$check" \
    "awk one-pass split (mawk)" -- \
    mawk -v first="$from" -v last="$to" -f "$peers/split.awk" "$clusters" "$matrix"
  [ $have_pandas -eq 1 ] && measure "pandas_$group" "$group" "$runs" "$check" "pandas" -- \
    "$py" "$peers/split_pandas.py" "$clusters" "$matrix" "$from" "$to"
  [ $have_dt -eq 1 ] || return 0
  measure "dt_$group" "$group" "$runs" "$check" "data.table ($dt_threads threads)" -- \
    Rscript "$peers/split_datatable.R" "$clusters" "$matrix" "$from" "$to"
  [ "$dt_threads" != 1 ] || return 0
  measure "dt1_$group" "$group" "$runs" "$check" "data.table (1 thread)" -- \
    env R_DATATABLE_NUM_THREADS=1 Rscript "$peers/split_datatable.R" "$clusters" "$matrix" "$from" "$to"
}

note "reading the inputs into the page cache"
cat "$matrix" "$clusters" >/dev/null

started=$EPOCHREALTIME
F="$first $last"
S="$single $single"
py=/usr/bin/python3
peers="$bench_dir/peers"

# Full split of clusters FIRST..LAST.
measure cs_full full "$runs" no "clustsplit" -- "$cs" "$clusters" "$matrix" "$first" "$last"
[ "${R_CHECK[cs_full]}" = "not checked" ] || die "clustsplit failed; see $work/out/cs_full.stderr"
R_CHECK[cs_full]="reference"
if command -v taskset >/dev/null; then
  measure cs1_full full "$runs" "$F 1" "clustsplit on one CPU (taskset -c 0)" -- \
    taskset -c 0 "$cs" "$clusters" "$matrix" "$first" "$last"
fi
# The matrix through a pipe, as a shell's process substitution or a
# decompressor in front of clustsplit gives it.
measure cs_pipe full "$runs" "$F 1" "clustsplit on the matrix from a pipe (<(cat matrix.txt))" -- \
  bash -c '"$0" "$1" <(cat "$2") "$3" "$4"' "$cs" "$clusters" "$matrix" "$first" "$last"
wants cp && measure cp full "$runs" no "cp of the matrix (I/O floor)" -- cp "$matrix" copy.txt
[ $have_cut -eq 1 ] && measure cut_full full "$runs" "$F 0" "GNU cut, once per cluster" -- bash "$work/cut_full.sh"
measure_script_peers full "$first" "$last"

# One cluster.
measure cs_single single "$runs" no "clustsplit" -- "$cs" "$clusters" "$matrix" "$single" "$single"
[ "${R_CHECK[cs_single]}" = "not checked" ] || die "clustsplit failed; see $work/out/cs_single.stderr"
R_CHECK[cs_single]="reference"
if [ $have_cut -eq 1 ]; then
  measure cutraw_single single "$runs" no "GNU cut alone (same columns; header and MT- rows as they come)" -- \
    bash "$work/cutraw_single.sh"
  measure cut_single single "$runs" "$S 0" "GNU cut (header cut apart, MT- rows dropped)" -- bash "$work/cut_single.sh"
fi
measure_script_peers single "$single" "$single"
elapsed=$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.0f", b - a }')

# The report.
table() {  # GROUP
  local ref="cs_$1" id
  echo "| tool | runs | wall s (median) | best s | ÷ clustsplit | peak MiB | check |"
  echo "|---|---:|---:|---:|---:|---:|---|"
  for id in "${ids[@]}"; do
    [ "${R_GROUP[$id]}" = "$1" ] || continue
    local r="n/a"
    [ "${R_MED[$id]}" = "n/a" ] || r="$(ratio "${R_MED[$id]}" "${R_MED[$ref]}")×"
    printf '| %s | %s | %s | %s | %s | %s | %s |\n' "${R_LABEL[$id]}" "${R_RUNS[$id]}" "${R_MED[$id]}" \
      "${R_BEST[$id]}" "$r" "$(mib "${R_KIB[$id]}")" "${R_CHECK[$id]}"
  done
}
target() {  # TEXT OK(1|0) VALUE
  printf '| %s | %s | %s |\n' "$1" "$3" "$([ "$2" -eq 1 ] && echo met || echo '**not met**')"
}
cmp_ratio() {  # A B OP LIMIT: prints "1 ratio" when A/B OP LIMIT
  awk -v a="$1" -v b="$2" -v op="$3" -v lim="$4" 'BEGIN {
    r = a / b; ok = (op == ">=") ? r >= lim : r <= lim; printf "%d %.2f\n", ok, r }'
}
targets() {
  echo "| target | measured | |"
  echo "|---|---:|---|"
  local ok v
  if [ -n "${R_MED[dt_full]:-}" ] && [ "${R_MED[dt_full]}" != "n/a" ]; then
    read -r ok v < <(cmp_ratio "${R_MED[dt_full]}" "${R_MED[cs_full]}" ">=" 15)
    target "full split ≥ 15× faster than data.table ($dt_threads threads)" "$ok" "$v×"
  fi
  if [ -n "${R_MED[cp]:-}" ]; then
    read -r ok v < <(cmp_ratio "${R_MED[cs_full]}" "${R_MED[cp]}" "<=" 1.3)
    target "full split ≤ 1.3× the time of cp" "$ok" "$v×"
    if [ -n "${R_MED[cs1_full]:-}" ] && [ "${R_MED[cs1_full]}" != "n/a" ]; then
      read -r ok v < <(cmp_ratio "${R_MED[cs1_full]}" "${R_MED[cp]}" "<=" 4)
      target "full split on one CPU ≤ 4× the time of cp" "$ok" "$v×"
    fi
  fi
  if [ -n "${R_MED[cutraw_single]:-}" ] && [ "${R_MED[cutraw_single]}" != "n/a" ]; then
    read -r ok v < <(cmp_ratio "${R_MED[cs_single]}" "${R_MED[cutraw_single]}" "<=" 0.07)
    target "single cluster ≤ 0.07× the time of GNU cut on the same columns" "$ok" "$v×"
  fi
  if [ "${R_MED[cs_pipe]:-n/a}" != "n/a" ]; then
    read -r ok v < <(cmp_ratio "${R_MED[cs_pipe]}" "${R_MED[cs_full]}" "<=" 1.3)
    target "the matrix from a pipe ≤ 1.3× the time of the file" "$ok" "$v×"
  fi
  read -r ok v < <(awk -v k="${R_KIB[cs_full]}" 'BEGIN { printf "%d %.1f\n", k / 1024 <= 64, k / 1024 }')
  target "peak memory ≤ 64 MiB, full split" "$ok" "$v MiB"
  read -r ok v < <(awk -v k="${R_KIB[cs_single]}" 'BEGIN { printf "%d %.1f\n", k / 1024 <= 64, k / 1024 }')
  target "peak memory ≤ 64 MiB, single cluster" "$ok" "$v MiB"
}

params=""
[ -f "$data/params.txt" ] && params=$(awk '$1 == "zero_fraction" || $1 == "values" || $1 == "seed" { printf "%s%s %s", (n++ ? ", " : ""), $1, $2 }' "$data/params.txt")
report() {
  echo "# clustsplit against other tools"
  echo
  echo "$(date '+%Y-%m-%d %H:%M'), $(describe_machine); compare.sh took ${elapsed} s."
  echo
  echo "Data: \`$matrix\`, $genes genes ($mt MT-) × $cells cells, $(du -m "$matrix" | cut -f1) MB${params:+ ($params)};"
  echo "\`$clusters\`, clusters $first..$last ($nclusters)."
  echo
  for v in "${versions[@]}"; do echo "- $v"; done
  [ ${#skipped[@]} -eq 0 ] || for s in "${skipped[@]}"; do echo "- skipped: $s"; done
  echo
  echo "Wall time: median of the runs (bash's clock), each run in a fresh output directory with the"
  echo "inputs in the page cache; peak memory: GNU time's maximum resident set. \`÷ clustsplit\`"
  echo "is the tool's time over clustsplit's (above 1: clustsplit is faster). The awk split"
  echo "ran $slow_runs time(s) (\`--slow-runs\`), being the slowest; the others $runs (\`--runs\`)."
  echo "The check compares every output file with clustsplit's: the cells of its header in order"
  echo "and its number of lines, and the printed count lines where the tool prints them."
  echo
  echo "## Full split: clusters $first..$last in one command"
  echo
  table full
  echo
  echo "## Single cluster: cluster $single ($single_cells cells)"
  echo
  table single
  echo
  echo "## Targets"
  echo
  targets
  echo
  if [ $failures -eq 0 ]; then
    echo "All checked outputs have the same cells per cluster and the same rows as clustsplit's."
  else
    echo "**$failures tool(s) failed or differ from clustsplit: see the check column.**"
  fi
}
report | tee "$out"
note "report written to $out"
[ $keep -eq 1 ] || rm -rf "$work/out"
if [ $failures -ne 0 ]; then
  echo "compare.sh: FAILED: $failures tool(s) failed or produced other cells or rows than clustsplit" >&2
  exit 1
fi
