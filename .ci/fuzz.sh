#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ with clang and runs each one, from
# its committed seeds in fuzz/corpus/TARGET/, for FUZZ_SECONDS seconds (60 by
# default). Any crash, sanitizer report or failed check fails the script;
# the input that caused it is kept in the build directory's artifacts/.
#
#   .ci/fuzz.sh                          # build dir build-fuzz in the repository
#   FUZZ_SECONDS=10 BUILD_DIR=/tmp/fuzz .ci/fuzz.sh
#   .ci/fuzz.sh matrix_pass              # only the targets named
#
# New inputs the fuzzer finds go to a scratch directory, never into the
# committed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR="${BUILD_DIR:-build-fuzz}"
FUZZ_SECONDS="${FUZZ_SECONDS:-60}"
TARGETS=(line_reader decimal_integer cell_clusters matrix_pass byte_source gzip_members gzip_chunks matrix_market
  hdf5_matrix)
if [ $# -gt 0 ]; then TARGETS=("$@"); fi

source .ci/lib.sh

need cmake cmake
need clang++ clang
need /usr/include/zlib.h zlib1g-dev
# ISA-L, so that its inflater is built and tested beside zlib.
need /usr/include/isa-l/igzip_lib.h libisal-dev
need /usr/include/hdf5/serial/hdf5.h libhdf5-dev
install_needed
# libFuzzer and the sanitizer runtimes: Debian's libclang-rt-MAJOR-dev.
if [ ! -f "$(clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a)" ]; then
  install_packages "libclang-rt-$(clang++ -dumpversion | cut -d. -f1)-dev"
fi

cmake -S fuzz -B "$BUILD_DIR" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR" -j"$(nproc)"

export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1"
artifacts="$BUILD_DIR/artifacts"
mkdir -p "$artifacts"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

failed=()
for target in "${TARGETS[@]}"; do
  echo "== $target: ${FUZZ_SECONDS} s"
  mkdir -p "$scratch/$target"
  if ! "$BUILD_DIR/${target}_fuzz" -max_total_time="$FUZZ_SECONDS" -timeout=20 \
      -print_final_stats=1 -artifact_prefix="$artifacts/$target-" \
      "$scratch/$target" "fuzz/corpus/$target" > "$BUILD_DIR/$target.log" 2>&1; then
    failed+=("$target")
    tail -n 40 "$BUILD_DIR/$target.log"
  fi
  grep -E "^stat::number_of_executed_units|^stat::new_units_added" "$BUILD_DIR/$target.log" || true
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing failed: ${failed[*]} (inputs in $artifacts, logs in $BUILD_DIR/*.log)"
  exit 1
fi
echo "fuzzing passed: ${TARGETS[*]}"
