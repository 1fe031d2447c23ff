#!/usr/bin/env bash
# The Windows build: cross-builds clustsplit.exe with MinGW-w64 into build-win,
# with HDF5 from .ci/hdf5_mingw.sh (cached in build-win-hdf5), and runs the
# unit tests and the end-to-end table under Wine, headless.
# Installs what a fresh Debian machine lacks; exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

source .ci/lib.sh

need cmake cmake
need python3 python3
need x86_64-w64-mingw32-g++-posix g++-mingw-w64-x86-64
need /usr/x86_64-w64-mingw32/lib/libz.a libz-mingw-w64-dev
need /usr/src/googletest/CMakeLists.txt googletest
need wine wine
need /usr/lib/wine/wine64 wine64
install_needed --no-install-recommends

build="build-win"
# HDF5's C library, cross-built once into a cache beside the build tree.
hdf5="$PWD/$build-hdf5"
bash .ci/hdf5_mingw.sh "$hdf5"

if ! { cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DCLUSTSPLIT_WARNINGS_AS_ERRORS=ON \
  -DHDF5_DIR="$hdf5/install/share/cmake" &&
  cmake --build "$build" -j"$(nproc)"; }; then
  echo "windows: the cross build failed"
  exit 1
fi

# A prefix of our own, made on first use.
wine_headless "$PWD/$build/wine-prefix"

# The unit tests and the end-to-end table, each under Wine (the build's
# emulator).
ctest --test-dir "$build" --output-on-failure </dev/null
