#!/usr/bin/env bash
# The Windows build: cross-builds clustsplit.exe with MinGW-w64 into build-win
# and runs the unit tests and the end-to-end table under Wine, headless.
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
if ! { cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DCLUSTSPLIT_WARNINGS_AS_ERRORS=ON &&
  cmake --build "$build" -j"$(nproc)"; }; then
  echo "windows: the cross build failed"
  exit 1
fi

# A prefix of our own, made on first use. Wine's diagnostics would mix into the
# standard error the tests check; Mono and Gecko are not needed by a console
# program, and without a display Wine could not offer to install them anyway.
export WINEPREFIX="$PWD/$build/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
mkdir -p "$WINEPREFIX"
# One may be left running for this prefix by an interrupted run.
wineserver -p 2>/dev/null || true
trap 'wineserver -k || true' EXIT
[ -f "$WINEPREFIX/system.reg" ] || wineboot -i </dev/null >/dev/null 2>&1
# Start Wine's background services here, so that they do not hold on to the
# output of the tests' runner, which would then wait for them for ever.
wine cmd /c exit </dev/null >/dev/null 2>&1 || true

# The unit tests and the end-to-end table, each under Wine (the build's
# emulator).
ctest --test-dir "$build" --output-on-failure </dev/null
