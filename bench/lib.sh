# Shared by the bench scripts: the clustsplit binary, the one timing helper,
# the GNU cut scripts a shell user would write, and small numeric helpers.
# Sourced, not run.

bench_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo_dir="$(cd "$bench_dir/.." && pwd)"

die() { echo "$(basename "$0"): $*" >&2; exit 2; }

# helper_binary NAME: the bench helper bench/NAME.cpp, built into
# bench/.build/NAME when it is missing or older than its source or the
# generators' shared header; prints its path.
helper_binary() {
  local source="$bench_dir/$1.cpp" bin="$bench_dir/.build/$1"
  if [ ! -x "$bin" ] || [ "$source" -nt "$bin" ] || [ "$bench_dir/gen_common.h" -nt "$bin" ]; then
    mkdir -p "$bench_dir/.build"
    "${CXX:-g++}" -std=c++17 -O2 -Wall -Wextra -o "$bin.tmp" "$source" || die "building $source failed"
    mv "$bin.tmp" "$bin"
  fi
  echo "$bin"
}
note() { echo "$(basename "$0"): $*" >&2; }

# The clustsplit binary: --bin, else $CLUSTSPLIT, else build/ in the
# repository.
default_binary() {
  if [ -n "${CLUSTSPLIT:-}" ]; then
    echo "$CLUSTSPLIT"
  else
    echo "$repo_dir/build/clustsplit"
  fi
}

require_time() {
  [ -x /usr/bin/time ] || die "/usr/bin/time (GNU time) is missing: apt-get install -y time"
  /usr/bin/time -f '%e %M' true 2>/dev/null || die "/usr/bin/time is not GNU time (no -f): apt-get install -y time"
}

# The binary is copied once, so that one run of a script times one program
# even while the original is being rebuilt.
snapshot_binary() {  # SOURCE DEST
  [ -x "$1" ] || die "no clustsplit binary at $1 (build it, or give --bin PATH or CLUSTSPLIT=PATH)"
  cp "$1" "$2"
  chmod +x "$2"
}

describe_binary() {  # SNAPSHOT ORIGINAL
  local sum when head
  sum=$(sha256sum "$1" | cut -c1-16)
  when=$(date -r "$2" '+%Y-%m-%d %H:%M:%S' 2>/dev/null || echo '?')
  head=$(git -C "$repo_dir" log -1 --format='%h %s' 2>/dev/null || echo 'not a git checkout')
  local dirty=""
  git -C "$repo_dir" diff --quiet -- src 2>/dev/null || dirty=" (src/ has uncommitted changes)"
  echo "\`$2\` (sha256 $sum..., built $when); repo at $head$dirty"
}

describe_machine() {
  local cpu mem
  cpu=$(grep -m1 'model name' /proc/cpuinfo 2>/dev/null | sed 's/.*: //')
  mem=$(free -g 2>/dev/null | awk '/^Mem:/ {print $2 " GiB"}')
  echo "$(uname -sr), ${cpu:-unknown CPU}, $(nproc) cores, ${mem:-? memory}"
}

# time_once OUTDIR STDOUT_FILE CMD...: runs CMD in OUTDIR (made anew and
# empty), sets LAST_WALL (seconds, from bash's clock), LAST_KIB (peak
# resident memory of the process tree, from GNU time) and LAST_RC.
# Dirty pages of earlier runs are flushed first so their write-back does not
# land inside this run's time.
time_once() {
  local outdir="$1" stdout_file="$2"
  shift 2
  rm -rf "$outdir"
  mkdir -p "$outdir"
  sync
  local tfile="$outdir.time" t0 t1
  t0=$EPOCHREALTIME
  set +e
  (cd "$outdir" && /usr/bin/time -o "$tfile" -f '%e %M' "$@" >"$stdout_file" 2>"$outdir.stderr")
  LAST_RC=$?
  set -e
  t1=$EPOCHREALTIME
  LAST_WALL=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
  LAST_KIB=$(awk 'END { print $2 + 0 }' "$tfile")
}

# timed_runs N OUTDIR CMD...: N runs of CMD by time_once, stopping at the
# first that fails. Sets RUN_RC (0, or the failed run's exit status),
# RUN_MEDIAN and RUN_BEST (wall seconds of the runs that succeeded, "n/a"
# when none did) and RUN_KIB (the largest peak).
timed_runs() {
  local n="$1" outdir="$2" r walls=() kibs=()
  shift 2
  RUN_RC=0
  for ((r = 1; r <= n; r++)); do
    time_once "$outdir" "$outdir.stdout" "$@"
    if [ "$LAST_RC" -ne 0 ]; then
      RUN_RC=$LAST_RC
      break
    fi
    walls+=("$LAST_WALL")
    kibs+=("$LAST_KIB")
  done
  if [ ${#walls[@]} -eq 0 ]; then
    RUN_MEDIAN=n/a RUN_BEST=n/a RUN_KIB=0
    return 0
  fi
  RUN_MEDIAN=$(median "${walls[@]}")
  RUN_BEST=$(minimum "${walls[@]}")
  RUN_KIB=$(maximum "${kibs[@]}")
}

# timed_runs that must succeed: a failure ends the script with its stderr.
timed_runs_or_die() {  # N OUTDIR CMD...
  timed_runs "$@"
  [ "$RUN_RC" -eq 0 ] || die "$3 exited with $RUN_RC: $(head -c 400 "$2.stderr")"
}

# alternating_runs N OUTDIR_A CMD_A OUTDIR_B CMD_B: N runs of each of two
# commands by time_once, taken in turn (A B A B ...) so that a change in the
# machine's load falls on both alike. CMD_A and CMD_B name arrays holding
# the commands; every run must succeed, else the script ends with its
# stderr. Sets ALT_A and ALT_B (median wall seconds), ALT_A_RANGE and
# ALT_B_RANGE ("fastest-slowest"), ALT_A_KIB and ALT_B_KIB (the largest
# peaks), ALT_RATIO (B's median over A's) and ALT_SPREAD ("lowest-highest"
# of the N ratios of a B run to the A run just before it).
alternating_runs() {
  local n="$1" out_a="$2" out_b="$4" r
  local -n alt_cmd_a="$3" alt_cmd_b="$5"
  local walls_a=() walls_b=() kibs_a=() kibs_b=() ratios=()
  for ((r = 1; r <= n; r++)); do
    time_once "$out_a" "$out_a.stdout" "${alt_cmd_a[@]}"
    [ "$LAST_RC" -eq 0 ] || die "${alt_cmd_a[*]} exited with $LAST_RC: $(head -c 400 "$out_a.stderr")"
    walls_a+=("$LAST_WALL")
    kibs_a+=("$LAST_KIB")
    time_once "$out_b" "$out_b.stdout" "${alt_cmd_b[@]}"
    [ "$LAST_RC" -eq 0 ] || die "${alt_cmd_b[*]} exited with $LAST_RC: $(head -c 400 "$out_b.stderr")"
    walls_b+=("$LAST_WALL")
    kibs_b+=("$LAST_KIB")
    ratios+=("$(ratio "$LAST_WALL" "${walls_a[-1]}")")
  done
  ALT_A=$(median "${walls_a[@]}") ALT_B=$(median "${walls_b[@]}")
  ALT_A_RANGE="$(minimum "${walls_a[@]}")-$(maximum "${walls_a[@]}")"
  ALT_B_RANGE="$(minimum "${walls_b[@]}")-$(maximum "${walls_b[@]}")"
  ALT_A_KIB=$(maximum "${kibs_a[@]}") ALT_B_KIB=$(maximum "${kibs_b[@]}")
  ALT_RATIO=$(ratio "$ALT_B" "$ALT_A")
  ALT_SPREAD="$(minimum "${ratios[@]}")-$(maximum "${ratios[@]}")"
}

# same_files A B FIRST LAST: every cluster file of the run A in $work equal
# to B's, and the count lines too; else the script ends.
same_files() {
  for ((i = $3; i <= $4; i++)); do
    cmp -s "$work/$1/$i.txt" "$work/$2/$i.txt" || die "$i.txt of $1 differs from $2"
  done
  cmp -s "$work/$1.stdout" "$work/$2.stdout" || die "the count lines of $1 differ from $2"
}

# same_peer_files PEER B FIRST LAST [FILTER...]: same_files for a peer that
# writes no tab after a line's last field (data.table's fwrite, pandas):
# each of its lines is taken with the tab added. FILTER, when given, is the
# command that turns a peer's file (stdin) into clustsplit's form instead.
add_tab() { sed 's/$/\t/'; }
same_peer_files() {
  local peer="$1" against="$2" first="$3" last_k="$4"
  shift 4
  [ $# -gt 0 ] || set -- add_tab
  cmp -s "$work/$peer.stdout" "$work/$against.stdout" || die "the count lines of $peer differ from $against"
  for ((i = first; i <= last_k; i++)); do
    "$@" <"$work/$peer/$i.txt" | cmp -s - "$work/$against/$i.txt" || die "$i.txt of $peer differs from $against"
  done
}

# bound_kib N: the memory bound of a sparse input in KiB, 12 bytes per kept
# stored value plus 64 MiB.
bound_kib() { awk -v n="$1" 'BEGIN { printf "%d", (12 * n + 64 * 1048576) / 1024 }'; }

# in_list ITEM LIST: whether the comma-separated LIST holds ITEM.
in_list() { [[ ",$2," == *",$1,"* ]]; }

# cluster_columns MATRIX CLUSTERFILE FIRST LAST [EXTRA]: for each cluster
# FIRST..LAST (and EXTRA), a line "K<TAB>cells<TAB>header positions<TAB>row
# fields", the positions for cut -f (the header has no gene field, so each
# cell's row field is its header position + 1).
cluster_columns() {
  local awk_cmd
  awk_cmd=$(command -v mawk || command -v awk)
  head -n1 "$1" | "$awk_cmd" -F'\t' -v first="$3" -v last="$4" -v extra="${5:-$3}" '
    NR == FNR { if (split($0, a, " ") >= 2) cluster[a[1]] = a[2] + 0; next }
    {
      for (i = 1; i <= NF; i++) if ($i in cluster) {
        k = cluster[$i]
        hdr[k] = hdr[k] (hdr[k] == "" ? "" : ",") i
        body[k] = body[k] "," (i + 1)
        n[k]++
      }
      for (k = first; k <= last; k++) print k "\t" n[k] + 0 "\t" hdr[k] "\t1" body[k]
      if (extra < first || extra > last) print extra "\t" n[extra] + 0 "\t" hdr[extra] "\t1" body[extra]
    }' "$2" -
}

# cut_script MATRIX COLUMNS FIRST LAST: the script a shell user would write
# with GNU cut, from cluster_columns' output: per cluster, the header cut
# apart, then the rows' columns with the MT- rows dropped.
cut_script() {
  echo "M='$1'"
  awk -F'\t' -v a="$3" -v b="$4" '$1 >= a && $1 <= b {
    hdr = ($3 == "") ? "printf '"'"'gene\\t\\n'"'"'" : "printf '"'"'gene\\t'"'"'; head -n 1 \"$M\" | cut -f " $3
    print "{ " hdr "; cut -f " $4 " \"$M\" | tail -n +2 | grep -v '"'"'^MT-'"'"'; } > " $1 ".txt"
  }' "$2"
}

# median and min of the numbers given.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
minimum() { printf '%s\n' "$@" | sort -g | head -n1; }
maximum() { printf '%s\n' "$@" | sort -g | tail -n1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# parse_data_options "$@": the options of the scripts that take only --data
# DIR, --bin PATH, --runs N and --clusters K, into data, bin, runs and
# clusters (set to their defaults first); any other option ends the script.
parse_data_options() {
  while [ $# -gt 0 ]; do
    case "$1" in
      --data) data="$2"; shift 2 ;;
      --bin) bin="$2"; shift 2 ;;
      --runs) runs="$2"; shift 2 ;;
      --clusters) clusters="$2"; shift 2 ;;
      *) die "unknown option $1 (see the comment at the top)" ;;
    esac
  done
}

# folder_bench_setup NAME [OPTIONS]: what the Cell Ranger folder benches
# share. Reads the data options, makes the data and its folder when missing,
# and sets data, folder, runs, clusters, last, work
# (results/runs/NAME) and snap, a snapshot of the binary.
folder_bench_setup() {
  local name="$1"
  shift
  data="$bench_dir/data"
  bin="$(default_binary)"
  runs=3
  clusters=20
  parse_data_options "$@"
  require_time
  [ -f "$data/matrix.txt" ] || "$bench_dir/generate_data.sh" "$data"
  folder="$data/filtered_feature_bc_matrix"
  [ -f "$folder/matrix.mtx.gz" ] || "$bench_dir/make_cellranger.sh" "$data/matrix.txt" "$folder"
  work="$bench_dir/results/runs/$name"
  mkdir -p "$work"
  snap="$work/clustsplit"
  snapshot_binary "$bin" "$snap"
  last=$((clusters - 1))
}
