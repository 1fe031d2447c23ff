# Shared by compare.sh and scaling.sh: the clustsplit binary, timing, and
# small numeric helpers. Sourced, not run.

bench_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo_dir="$(cd "$bench_dir/.." && pwd)"

die() { echo "$(basename "$0"): $*" >&2; exit 2; }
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

# median and min of the numbers given.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
minimum() { printf '%s\n' "$@" | sort -g | head -n1; }
maximum() { printf '%s\n' "$@" | sort -g | tail -n1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
