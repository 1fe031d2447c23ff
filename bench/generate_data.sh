#!/usr/bin/env bash
# Builds bench/gen_data.cpp (into bench/.build/, when the source is newer) and
# runs it. All arguments go to gen_data; OUTDIR defaults to bench/data.
#
#   bench/generate_data.sh                       # 20000 genes x 5000 cells, 20 clusters
#   bench/generate_data.sh --genes 80000 bench/data/genes4x
#   bench/generate_data.sh --help
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bin="$(helper_binary gen_data)"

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
  outdir="$bench_dir/data"
  set -- "$@" "$outdir"
fi
mkdir -p "$outdir"
exec "$bin" "$@"
