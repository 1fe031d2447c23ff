#!/usr/bin/env bash
# Builds bench/gen_data.cpp (into bench/.build/, when the source is newer) and
# runs it. All arguments go to gen_data; OUTDIR defaults to bench/data.
#
#   bench/generate_data.sh                       # 20000 genes x 5000 cells, 20 clusters
#   bench/generate_data.sh --genes 80000 bench/data/genes4x
#   bench/generate_data.sh --help
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bin="$here/.build/gen_data"
cxx="${CXX:-g++}"
if [ ! -x "$bin" ] || [ "$here/gen_data.cpp" -nt "$bin" ]; then
  mkdir -p "$here/.build"
  "$cxx" -std=c++17 -O2 -Wall -Wextra -o "$bin.tmp" "$here/gen_data.cpp"
  mv "$bin.tmp" "$bin"
fi

# The argument that is neither an option nor an option's value is OUTDIR.
outdir=""
args=("$@")
i=0
while [ $i -lt ${#args[@]} ]; do
  case "${args[$i]}" in
    -h|--help) exec "$bin" --help ;;
    --x-header|--only-clusters) ;;
    -*) i=$((i + 1)) ;;
    *) outdir="${args[$i]}" ;;
  esac
  i=$((i + 1))
done
if [ -z "$outdir" ]; then
  outdir="$here/data"
  set -- "$@" "$outdir"
fi
mkdir -p "$outdir"
exec "$bin" "$@"
