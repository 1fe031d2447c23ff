#!/usr/bin/env bash
# clustsplit's time against the number of CPUs it may use (set with taskset,
# as its affinity mask decides its threads): the full split, one cluster and
# the full split of the gzip-compressed matrix, beside cp of the matrix and
# igzip -dc of the compressed one. Writes bench/results/threads.md,
# threads.tsv and the plot threads.png.
#
#   bench/threads.sh [options]
#
#   --data DIR      matrix.txt and clusters.txt (default bench/data; generated
#                   when missing); matrix.txt.gz is made beside them when missing
#   --bin PATH      clustsplit binary (default $CLUSTSPLIT, else build/clustsplit)
#   --runs N        timed runs of each case; the median is reported (default 3)
#   --cpus LIST     CPU counts, comma-separated (default 1,2,4,8 and all)
#   --results DIR   where the report and plot go (default bench/results)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

data="$bench_dir/data"
bin="$(default_binary)"
runs=3
all=$(nproc)
cpus="1,2,4,8"
[ "$all" -le 8 ] || cpus+=",$all"
results="$bench_dir/results"
while [ $# -gt 0 ]; do
  case "$1" in
    --data) data="$2"; shift 2 ;;
    --bin) bin="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --cpus) cpus="$2"; shift 2 ;;
    --results) results="$2"; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown argument $1 (see --help)" ;;
  esac
done
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || die "--runs: a positive number"
[[ "$cpus" =~ ^[1-9][0-9]*(,[1-9][0-9]*)*$ ]] || die "--cpus: comma-separated positive numbers"
command -v taskset >/dev/null || die "taskset is missing: apt-get install -y util-linux"
require_time
IFS=, read -r -a counts <<<"$cpus"

[ -f "$data/matrix.txt" ] || "$bench_dir/generate_data.sh" "$data"
data="$(cd "$data" && pwd)"
[ -f "$data/matrix.txt.gz" ] || gzip -6 -k "$data/matrix.txt"
last=$(awk '{ if (split($0, a, " ") >= 2 && a[2] + 0 > m) m = a[2] + 0 } END { print m + 0 }' "$data/clusters.txt")
work="$bench_dir/results/runs/threads"
mkdir -p "$work" "$results"
snapshot_binary "$bin" "$work/clustsplit"
cs="$work/clustsplit"
cat "$data/matrix.txt" "$data/matrix.txt.gz" "$data/clusters.txt" >/dev/null

timed_runs_or_die "$runs" "$work/cp" cp "$data/matrix.txt" copy.txt
cp_s=$RUN_MEDIAN
have_igzip=0
if command -v igzip >/dev/null; then
  have_igzip=1
  timed_runs_or_die "$runs" "$work/igzip" sh -c "igzip -dc '$data/matrix.txt.gz' > /dev/null"
  igzip_s=$RUN_MEDIAN
fi

tsv="$results/threads.tsv"
header="threads\tfull_s\tfull_kib\tsingle_s\tgzip_s\tcp_s"
[ $have_igzip -eq 0 ] || header+="\tigzip_s"
echo -e "$header" >"$tsv"
rows=()
for n in "${counts[@]}"; do
  [ "$n" -le "$all" ] || { note "skipping $n CPUs: the machine has $all"; continue; }
  mask="0-$((n - 1))"
  note "$n CPU(s): full split, one cluster, gzip input"
  timed_runs_or_die "$runs" "$work/full" taskset -c "$mask" "$cs" "$data/clusters.txt" "$data/matrix.txt" 0 "$last"
  full=$RUN_MEDIAN full_kib=$RUN_KIB
  timed_runs_or_die "$runs" "$work/single" taskset -c "$mask" "$cs" "$data/clusters.txt" "$data/matrix.txt" 0 0
  single=$RUN_MEDIAN
  timed_runs_or_die "$runs" "$work/gzip" taskset -c "$mask" "$cs" "$data/clusters.txt" "$data/matrix.txt.gz" 0 "$last"
  packed=$RUN_MEDIAN
  for ((i = 0; i <= last; i++)); do
    cmp -s "$work/full/$i.txt" "$work/gzip/$i.txt" || die "$i.txt differs between the plain and gzip input"
  done
  line="$n\t$full\t$full_kib\t$single\t$packed\t$cp_s"
  [ $have_igzip -eq 0 ] || line+="\t$igzip_s"
  echo -e "$line" >>"$tsv"
  row="| $n | $full | $(ratio "$full" "$cp_s")× | $(mib "$full_kib") | $single | $packed |"
  [ $have_igzip -eq 0 ] || row+=" $(ratio "$packed" "$igzip_s")× |"
  rows+=("$row")
done

plot_note="plot: \`threads.png\`"
if /usr/bin/python3 -c 'import matplotlib' 2>/dev/null; then
  /usr/bin/python3 "$bench_dir/plot.py" threads "$tsv" "$results/threads.png" \
    "clustsplit against CPUs, $(du -m "$data/matrix.txt" | cut -f1) MB matrix, $all-core machine"
else
  plot_note="no plot: install python3-matplotlib (apt-get install -y python3-matplotlib)"
  note "$plot_note"
fi

{
  echo "# clustsplit against the number of CPUs"
  echo
  echo "$(date '+%Y-%m-%d %H:%M'), $(describe_machine)."
  echo
  echo "- clustsplit: $(describe_binary "$cs" "$bin")"
  echo "- data: \`$data/matrix.txt\` ($(du -m "$data/matrix.txt" | cut -f1) MB) and its gzip -6 copy"
  echo "  ($(du -m "$data/matrix.txt.gz" | cut -f1) MB); full split: clusters 0..$last; one cluster: 0"
  echo "- each case run under \`taskset -c 0-(N-1)\`; wall time: median of $runs runs, inputs in the"
  echo "  page cache; peak memory: GNU time's maximum resident set; $plot_note"
  echo
  if [ $have_igzip -eq 1 ]; then
    echo "| CPUs | full s | full ÷ cp | full peak MiB | one cluster s | gzip full s | gzip ÷ igzip -dc |"
    echo "|---:|---:|---:|---:|---:|---:|---:|"
  else
    echo "| CPUs | full s | full ÷ cp | full peak MiB | one cluster s | gzip full s |"
    echo "|---:|---:|---:|---:|---:|---:|"
  fi
  for r in "${rows[@]}"; do echo "$r"; done
  echo
  echo "cp of the matrix: $cp_s s.${igzip_s:+ \`igzip -dc matrix.txt.gz > /dev/null\`: $igzip_s s.}"
} >"$results/threads.md"
cat "$results/threads.md"
rm -rf "$work/full" "$work/single" "$work/gzip" "$work/cp" "$work/igzip"
