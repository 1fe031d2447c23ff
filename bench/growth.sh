#!/usr/bin/env bash
# How clustsplit's time and memory grow: time against the number of clusters
# split from one matrix, and peak memory (and time) with 4× the genes and 4×
# the cells. Writes bench/results/growth.md, growth.tsv and the plot
# growth.png (time against clusters).
#
#   bench/growth.sh [options]
#
#   --data DIR        the base data set, as bench/generate_data.sh writes it
#                     (default bench/data; generated when missing)
#   --bin PATH        clustsplit binary (default $CLUSTSPLIT, else
#                     build/clustsplit)
#   --runs N          timed runs of each case; the median is reported (default 5)
#   --clusters LIST   numbers of clusters, comma-separated (default 1,2,5,10,20,50)
#   --with-cut        also time GNU cut once per cluster (one run each), for the plot
#   --no-variants     skip the 4× genes and 4× cells data sets
#   --results DIR     where the report and plot go (default bench/results)
#   --work DIR        scratch for the outputs (default bench/results/runs/growth)
#
# The cluster files for each number of clusters, and the 4× data sets, are
# generated beside the base data (DIR/clusters_kK.txt, DIR/genes4x/,
# DIR/cells4x/) with the base's seed, and reused while their parameters match.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

data="$bench_dir/data"
bin="$(default_binary)"
runs=5
klist="1,2,5,10,20,50"
with_cut=0
variants=1
results="$bench_dir/results"
work="$bench_dir/results/runs/growth"
while [ $# -gt 0 ]; do
  case "$1" in
    --data) data="$2"; shift 2 ;;
    --bin) bin="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --clusters) klist="$2"; shift 2 ;;
    --with-cut) with_cut=1; shift ;;
    --no-variants) variants=0; shift ;;
    --results) results="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown argument $1 (see --help)" ;;
  esac
done
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || die "--runs: a positive number"
[[ "$klist" =~ ^[1-9][0-9]*(,[1-9][0-9]*)*$ ]] || die "--clusters: comma-separated positive numbers"
require_time
IFS=, read -r -a ks <<<"$klist"

[ -f "$data/matrix.txt" ] || "$bench_dir/generate_data.sh" "$data"
[ -f "$data/params.txt" ] || die "$data/params.txt missing: make the data with bench/generate_data.sh"
data="$(cd "$data" && pwd)"
# pget KEY FILE: a value of a params file ("" when there is none).
pget() { awk -v k="$1" '$1 == k { print $2 }' "$2" 2>/dev/null || true; }
seed=$(pget seed "$data/params.txt")
genes=$(pget genes "$data/params.txt")
cells=$(pget cells "$data/params.txt")
base_k=$(pget clusters "$data/params.txt")
values=$(pget values "$data/params.txt")
mt=$(pget mt_genes "$data/params.txt")

mkdir -p "$work" "$results"
work="$(cd "$work" && pwd)"
snapshot_binary "$bin" "$work/clustsplit"
cs="$work/clustsplit"

# run_case ID RUNS CMD...: median wall and peak memory into CASE_WALL, CASE_KIB.
run_case() {
  local id="$1" n="$2"
  shift 2
  timed_runs_or_die "$n" "$work/out/$id" "$@"
  CASE_WALL=$RUN_MEDIAN CASE_KIB=$RUN_KIB
  rm -rf "$work/out/$id"
}

# The cluster file with K clusters for the base cells.
cluster_file() {  # K
  local f="$data/clusters_k$1.txt"
  if [ "$1" = "$base_k" ]; then
    echo "$data/clusters.txt"
    return
  fi
  if [ ! -f "$f" ] || [ "$(pget seed "$f.params.txt")" != "$seed" ] ||
    [ "$(pget cells "$f.params.txt")" != "$cells" ] || [ "$(pget clusters "$f.params.txt")" != "$1" ]; then
    "$bench_dir/generate_data.sh" --only-clusters --seed "$seed" --cells "$cells" --clusters "$1" \
      --clusters-file "clusters_k$1.txt" "$data" 2>/dev/null
  fi
  echo "$f"
}

note "reading the matrix into the page cache"
cat "$data/matrix.txt" >/dev/null
mb=$(du -m "$data/matrix.txt" | cut -f1)
run_case cp "$runs" cp "$data/matrix.txt" copy.txt
cp_wall=$CASE_WALL

tsv="$results/growth.tsv"
echo -e "clusters\tclustsplit_s\tpeak_kib\tcut_s\tcp_s" >"$tsv"
rows=()
for k in "${ks[@]}"; do
  [ "$k" -le "$cells" ] || { note "skipping $k clusters: more than the $cells cells"; continue; }
  cf=$(cluster_file "$k")
  note "clusters 0..$((k - 1)): clustsplit"
  run_case "k$k" "$runs" "$cs" "$cf" "$data/matrix.txt" 0 $((k - 1))
  wall=$CASE_WALL kib=$CASE_KIB cutw=""
  if [ $with_cut -eq 1 ]; then
    note "clusters 0..$((k - 1)): GNU cut once per cluster"
    cluster_columns "$data/matrix.txt" "$cf" 0 $((k - 1)) >"$work/columns_k$k.tsv"
    cut_script "$data/matrix.txt" "$work/columns_k$k.tsv" 0 $((k - 1)) >"$work/cut_k$k.sh"
    run_case "cut$k" 1 bash "$work/cut_k$k.sh"
    cutw=$CASE_WALL
  fi
  echo -e "$k\t$wall\t$kib\t${cutw:-}\t$cp_wall" >>"$tsv"
  row="| $k | $wall | $(ratio "$wall" "$cp_wall")× | $(awk -v m="$mb" -v t="$wall" 'BEGIN { printf "%.0f", m / t }') | $(mib "$kib") |"
  [ $with_cut -eq 0 ] || row+=" $cutw | $(ratio "$cutw" "$wall")× |"
  rows+=("$row")
done

# The 4× data sets: memory must not grow with the input.
vrows=()
if [ $variants -eq 1 ]; then
  variant() {  # NAME GENES CELLS
    local dir="$data/$1"
    if [ "$(pget genes "$dir/params.txt")" != "$2" ] || [ "$(pget cells "$dir/params.txt")" != "$3" ] ||
      [ "$(pget seed "$dir/params.txt")" != "$seed" ] || [ ! -f "$dir/matrix.txt" ]; then
      note "generating $dir ($2 genes × $3 cells)"
      "$bench_dir/generate_data.sh" --seed "$seed" --genes "$2" --cells "$3" --clusters "$base_k" \
        --mt "$mt" --values "$values" "$dir" 2>/dev/null
    fi
    cat "$dir/matrix.txt" >/dev/null
    local vmb
    vmb=$(du -m "$dir/matrix.txt" | cut -f1)
    note "$1: full split and single cluster"
    run_case "$1_full" "$runs" "$cs" "$dir/clusters.txt" "$dir/matrix.txt" 0 $((base_k - 1))
    local fw=$CASE_WALL fk=$CASE_KIB
    run_case "$1_single" "$runs" "$cs" "$dir/clusters.txt" "$dir/matrix.txt" 0 0
    local sw=$CASE_WALL sk=$CASE_KIB
    run_case "$1_cp" "$runs" cp "$dir/matrix.txt" copy.txt
    VROW="| $4 | $2 × $3 | $vmb | $fw | $(ratio "$fw" "$CASE_WALL")× | $(mib "$fk") | $sw | $(mib "$sk") |"
    V_FULL_KIB=$fk V_SINGLE_KIB=$sk
  }
  run_case base_single "$runs" "$cs" "$data/clusters.txt" "$data/matrix.txt" 0 0
  base_single_wall=$CASE_WALL base_single_kib=$CASE_KIB
  run_case base_full "$runs" "$cs" "$data/clusters.txt" "$data/matrix.txt" 0 $((base_k - 1))
  base_full_wall=$CASE_WALL base_full_kib=$CASE_KIB
  vrows+=("| base | $genes × $cells | $mb | $base_full_wall | $(ratio "$base_full_wall" "$cp_wall")× | $(mib "$base_full_kib") | $base_single_wall | $(mib "$base_single_kib") |")
  variant genes4x $((genes * 4)) "$cells" "4× genes"
  vrows+=("$VROW")
  g_full=$V_FULL_KIB g_single=$V_SINGLE_KIB
  variant cells4x "$genes" $((cells * 4)) "4× cells"
  vrows+=("$VROW")
  c_full=$V_FULL_KIB c_single=$V_SINGLE_KIB
fi

# The plot.
plot_note="plot: \`growth.png\`"
png="$results/growth.png"
if /usr/bin/python3 -c 'import matplotlib' 2>/dev/null; then
  /usr/bin/python3 "$bench_dir/plot.py" clusters "$tsv" "$png" "$genes" "$cells" "$mb"
else
  plot_note="no plot: install python3-matplotlib (apt-get install -y python3-matplotlib)"
  note "$plot_note"
fi

{
  echo "# clustsplit scaling"
  echo
  echo "$(date '+%Y-%m-%d %H:%M'), $(describe_machine)."
  echo
  echo "- clustsplit: $(describe_binary "$cs" "$bin")"
  echo "- data: \`$data/matrix.txt\`, $genes genes × $cells cells, $mb MB, $values, seed $seed"
  echo "- wall time: median of $runs run(s), each in a fresh output directory, inputs in the page cache;"
  echo "  peak memory: GNU time's maximum resident set; $plot_note"
  echo
  echo "## Time against the number of clusters"
  echo
  if [ $with_cut -eq 1 ]; then
    echo "| clusters | wall s | ÷ cp | MB/s of input | peak MiB | GNU cut once per cluster, s | cut ÷ clustsplit |"
    echo "|---:|---:|---:|---:|---:|---:|---:|"
  else
    echo "| clusters | wall s | ÷ cp | MB/s of input | peak MiB |"
    echo "|---:|---:|---:|---:|---:|"
  fi
  for r in "${rows[@]}"; do echo "$r"; done
  echo
  echo "cp of the matrix: $cp_wall s."
  if [ $variants -eq 1 ]; then
    echo
    echo "## Larger inputs: $base_k clusters (full split) and cluster 0 (single)"
    echo
    echo "| data | genes × cells | MB | full s | full ÷ cp | full peak MiB | single s | single peak MiB |"
    echo "|---|---|---:|---:|---:|---:|---:|---:|"
    for r in "${vrows[@]}"; do echo "$r"; done
    echo
    echo "Peak memory against the base (target: at most 64 MiB, and within 10% of the base):"
    echo
    within() { awk -v a="$1" -v b="$2" 'BEGIN { d = (a - b) / b * 100; printf "%+.1f%% (%s)", d, (d <= 10 && a / 1024 <= 64) ? "met" : "**not met**" }'; }
    echo "- 4× genes: full $(within "$g_full" "$base_full_kib"), single $(within "$g_single" "$base_single_kib")"
    echo "- 4× cells: full $(within "$c_full" "$base_full_kib"), single $(within "$c_single" "$base_single_kib")"
  fi
} >"$results/growth.md"
cat "$results/growth.md"
rm -rf "$work/out"
