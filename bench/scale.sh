#!/usr/bin/env bash
# Scale runs of clustsplit, beyond what the tests use: a matrix line over
# 64 MiB (a header of 2 million cells, and a gene row as long), a cluster file
# of 2 million cells, and a matrix over 4 GiB. Each run's output is checked
# against a plain reference (all of it, or its first and last rows and its
# row count for the 4 GiB matrix), and its wall time and peak memory (GNU
# time's maximum resident set) are printed. Not part of CI.
#
#   bench/scale.sh [--bin PATH] [--work DIR] [--only wide,clusters,large] [--keep]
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

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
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
    *) echo "scale.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done

if [ -z "$work" ]; then work="$(mktemp -d /var/tmp/clustsplit_scale.XXXXXX)"; fi
mkdir -p "$work"
if [ "$keep" -eq 0 ]; then trap 'rm -rf "$work"' EXIT; fi

if [ ! -x /usr/bin/time ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y time
fi
if [ -z "$bin" ]; then
  cmake -S "$repo" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DCLUSTSPLIT_TESTS=OFF >/dev/null
  cmake --build "$work/build" -j"$(nproc)" >/dev/null
  bin="$work/build/clustsplit"
fi
bin="$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"

# The generators and the reference, in one Python script.
helper="$work/scale_helper.py"
cat > "$helper" <<'PYTHON'
import os
import sys


def write_clusters(path, cells, cluster_of):
    with open(path, "w") as f:
        for start in range(0, len(cells), 100000):
            f.write("".join(f"{cells[i]} {cluster_of(i)}\n"
                            for i in range(start, min(start + 100000, len(cells)))))


def wide(d):
    """A header of 2 million cells (over 64 MiB), a gene row as long, and
    short rows of 2 million values; the cluster file names every cell."""
    cells = [f"cell{i:07d}_AAACCTGAGAAACCATGGTA-1" for i in range(2_000_000)]
    write_clusters(os.path.join(d, "clusters.txt"), cells, lambda i: i % 4)
    with open(os.path.join(d, "matrix.txt"), "w") as f:
        f.write("\t".join(cells) + "\n")
        short = "\t".join(str(i % 10) for i in range(len(cells)))
        for g in range(20):
            f.write(("MT-" if g == 7 else "G") + f"{g}\t{short}\n")
        f.write("Glong\t" + "\t".join(f"{i:010d}.1234567890123456789012345" for i in range(len(cells)))
                + "\n")


def clusters(d):
    """A cluster file of 2 million cells over a matrix that uses few of them."""
    cells = [f"AAACCTGAGAAACC{i:07d}-1" for i in range(2_000_000)]
    write_clusters(os.path.join(d, "clusters.txt"), cells, lambda i: i % 8)
    used = cells[::997]
    with open(os.path.join(d, "matrix.txt"), "w") as f:
        f.write("\t".join(used) + "\n")
        row = "\t".join(str(i % 50) for i in range(len(used)))
        for g in range(2000):
            f.write(("MT-" if g % 10 == 3 else "G") + f"{g}\t{row}\n")


def large(d, size):
    """A matrix of at least |size| bytes, written a block of rows at a time:
    2,000 cells in 10 clusters, rows of small counts."""
    cells = [f"AAACCTGA{i:05d}-1" for i in range(2000)]
    write_clusters(os.path.join(d, "clusters.txt"), cells, lambda i: i % 10)
    templates = ["\t".join(str((t * 7 + i * 13) % 23 // 7) for i in range(len(cells)))
                 for t in range(50)]
    written = 0
    rows = 0
    with open(os.path.join(d, "matrix.txt"), "w") as f:
        f.write("\t".join(cells) + "\n")
        while written < size:
            block = "".join(("MT-" if g % 100 == 42 else "G") + f"{g}\t{templates[g % 50]}\n"
                            for g in range(rows, rows + 500))
            f.write(block)
            written += len(block)
            rows += 500
    print(rows)


def read_table(d):
    table = {}
    with open(os.path.join(d, "clusters.txt"), "rb") as f:
        for line in f:
            fields = line.rstrip(b"\r\n").split(b" ")
            if len(fields) > 1:
                table[fields[0]] = int(fields[1])
    return table


def expected_rows(header, rows, table, cluster):
    """The reference output lines for |rows| (bytes lines without LF)."""
    names = header.split(b"\t")
    chosen = [j + 1 for j, name in enumerate(names) if table.get(name) == cluster]
    for row in rows:
        if not row:
            continue
        fields = row.split(b"\t")
        if fields[0].startswith(b"MT-"):
            continue
        yield b"".join([fields[0] + b"\t"] + [(fields[p] if p < len(fields) else b"") + b"\t"
                                               for p in chosen]) + b"\n"


def header_line(names, table, cluster):
    return b"".join([b"gene\t"] + [n + b"\t" for n in names.split(b"\t")
                                   if table.get(n) == cluster]) + b"\n"


def check_all(d, out, first, last):
    """Every output file against the reference, line by line."""
    table = read_table(d)
    for cluster in range(first, last + 1):
        with open(os.path.join(d, "matrix.txt"), "rb") as m, \
                open(os.path.join(out, f"{cluster}.txt"), "rb") as o:
            header = m.readline().rstrip(b"\r\n")
            if o.readline() != header_line(header, table, cluster):
                sys.exit(f"{cluster}.txt: header line differs")
            for number, want in enumerate(
                    expected_rows(header, (line.rstrip(b"\r\n") for line in m), table, cluster)):
                if o.readline() != want:
                    sys.exit(f"{cluster}.txt: gene row {number + 1} differs")
            if o.readline():
                sys.exit(f"{cluster}.txt: lines beyond the last gene row")


def tail_lines(path, count):
    with open(path, "rb") as f:
        f.seek(0, 2)
        end = f.tell()
        f.seek(max(0, end - count * 16384))
        return f.read().split(b"\n")[:-1][-count:]


def check_sample(d, out, first, last, rows, sample=2000):
    """The first and last |sample| gene rows of every output, and its count
    of lines, for a matrix too large to check whole."""
    table = read_table(d)
    matrix = os.path.join(d, "matrix.txt")
    with open(matrix, "rb") as m:
        header = m.readline().rstrip(b"\r\n")
        head = [m.readline().rstrip(b"\r\n") for _ in range(sample)]
    tail = tail_lines(matrix, sample)
    for cluster in range(first, last + 1):
        path = os.path.join(out, f"{cluster}.txt")
        want_head = [header_line(header, table, cluster)]
        want_head += list(expected_rows(header, head, table, cluster))
        with open(path, "rb") as o:
            got_head = [o.readline() for _ in range(len(want_head))]
        if got_head != want_head:
            sys.exit(f"{cluster}.txt: its first rows differ")
        want_tail = list(expected_rows(header, tail, table, cluster))
        got_tail = [line + b"\n" for line in tail_lines(path, len(want_tail))]
        if got_tail != want_tail:
            sys.exit(f"{cluster}.txt: its last rows differ")
    kept = sum(1 for g in range(rows) if g % 100 != 42)
    print(kept + 1)


command, args = sys.argv[1], sys.argv[2:]
if command == "wide":
    wide(args[0])
elif command == "clusters":
    clusters(args[0])
elif command == "large":
    large(args[0], int(args[1]))
elif command == "check-all":
    check_all(args[0], args[1], int(args[2]), int(args[3]))
elif command == "check-sample":
    check_sample(args[0], args[1], int(args[2]), int(args[3]), int(args[4]))
PYTHON

results=()

# Runs clustsplit on the data in $1 for clusters $2..$3 in the output
# directory $1/out, and records wall time and peak memory under the name $4.
timed_split() {
  local data="$1" first="$2" last="$3" name="$4"
  rm -rf "$data/out"
  mkdir -p "$data/out"
  local status=0
  (cd "$data/out" && /usr/bin/time -f "%e %M" -o "$data/time.txt" \
    "$bin" ../clusters.txt ../matrix.txt "$first" "$last" >../stdout.txt 2>../stderr.txt) \
    || status=$?
  if [ "$status" -ne 0 ]; then
    echo "$name: clustsplit exited $status: $(head -c 500 "$data/stderr.txt")" >&2
    exit 1
  fi
  read -r seconds kib < "$data/time.txt"
  results+=("$(awk -v n="$name" -v s="$seconds" -v k="$kib" \
    'BEGIN { printf "%-44s %9.1f s %9.1f MiB", n, s, k / 1024 }')")
  echo "  ${results[-1]}"
}

wanted() { [[ ",$only," == *",$1,"* ]]; }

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
