#!/usr/bin/env bash
# Builds clustsplit and its tests with AddressSanitizer and
# UndefinedBehaviorSanitizer, or with ThreadSanitizer, and runs the whole test
# suite (ctest) on that build; any sanitizer report or failing test makes the
# script fail.
#
#   .ci/sanitizers.sh            # address and undefined, in build-asan
#   .ci/sanitizers.sh thread     # ThreadSanitizer, in build-tsan
#   BUILD_DIR=/tmp/asan .ci/sanitizers.sh
#
# Uses clang when its sanitizer runtime is there or can be installed, g++
# otherwise, and installs whatever else a fresh Debian machine lacks.
set -euo pipefail
cd "$(dirname "$0")/.."

KIND="${1:-address}"
case "$KIND" in
  address)
    runtime_name=asan
    # Without the check of a virtual call's dynamic type: it probes memory
    # through a pipe, and the fault tests leave the process no handle for
    # one, which the check then reports as an object of no known type.
    # With the standard library's own checks too: an index past a vector's
    # end that still lands in memory of the program's, front() of an empty
    # vector, a search of a range that ends before it starts.
    sanitize="-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all -D_GLIBCXX_ASSERTIONS"
    BUILD_DIR="${BUILD_DIR:-build-asan}"
    ;;
  thread)
    runtime_name=tsan
    sanitize="-fsanitize=thread"
    BUILD_DIR="${BUILD_DIR:-build-tsan}"
    ;;
  *)
    echo "usage: .ci/sanitizers.sh [address|thread]" >&2
    exit 2
    ;;
esac
source .ci/lib.sh

need cmake cmake
need python3 python3
need clang++ clang
need /usr/include/gtest/gtest.h libgtest-dev
# ISA-L, so that its inflater is built and tested beside zlib.
need /usr/include/isa-l/igzip_lib.h libisal-dev
need /usr/include/lzma.h liblzma-dev
need /usr/include/zstd.h libzstd-dev
need /usr/include/bzlib.h libbz2-dev
need /usr/include/hdf5/serial/hdf5.h libhdf5-dev
install_needed || true

# clang finds its own runtime by this name; when it only echoes the name the
# runtime is not installed (Debian packages it as libclang-rt-MAJOR-dev).
clang_has_runtime() {
  local runtime
  runtime="$(clang++ -print-file-name=libclang_rt.$runtime_name-x86_64.a 2>/dev/null)" || return 1
  [ -f "$runtime" ]
}

compiler=""
if command -v clang++ >/dev/null; then
  if ! clang_has_runtime; then
    install_packages "libclang-rt-$(clang++ -dumpversion | cut -d. -f1)-dev" || true
  fi
  if clang_has_runtime; then compiler=clang++; fi
fi
if [ -z "$compiler" ]; then
  command -v g++ >/dev/null || install_packages g++
  compiler=g++
fi
echo "sanitizer build with $compiler in $BUILD_DIR"

cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$compiler" \
  -DCMAKE_CXX_FLAGS="$sanitize -fno-omit-frame-pointer" -DCLUSTSPLIT_WARNINGS_AS_ERRORS=ON \
  -DCMAKE_EXE_LINKER_FLAGS="$sanitize"
cmake --build "$BUILD_DIR" -j"$(nproc)"

# A sanitizer report exits 86, which no run of clustsplit does, so that a case
# expecting exit status 1 cannot pass on a report; the report itself goes to
# standard error, which the end-to-end tests check too.
export ASAN_OPTIONS="exitcode=86:detect_leaks=1:strict_string_checks=1:check_initialization_order=1"
export UBSAN_OPTIONS="exitcode=86:print_stacktrace=1"
export TSAN_OPTIONS="exitcode=86:halt_on_error=1:second_deadlock_stack=1"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)"
