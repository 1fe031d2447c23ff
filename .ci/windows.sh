#!/usr/bin/env bash
# The Windows build: cross-builds clustsplit.exe with MinGW-w64 into build-win
# and runs the unit tests and the end-to-end table under Wine, headless.
# Installs what a fresh Debian machine lacks. Ends with one line counting
# passes and failures; exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

source .ci/lib.sh

missing=()
command -v cmake >/dev/null || missing+=(cmake)
command -v python3 >/dev/null || missing+=(python3)
command -v x86_64-w64-mingw32-g++-posix >/dev/null || missing+=(g++-mingw-w64-x86-64)
[ -f /usr/x86_64-w64-mingw32/lib/libz.a ] || missing+=(libz-mingw-w64-dev)
[ -f /usr/src/googletest/CMakeLists.txt ] || missing+=(googletest)
command -v wine >/dev/null || missing+=(wine)
[ -x /usr/lib/wine/wine64 ] || missing+=(wine64)
if [ ${#missing[@]} -gt 0 ]; then install_packages --no-install-recommends "${missing[@]}"; fi

build="build-win"
if ! { cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release && cmake --build "$build" -j"$(nproc)"; }; then
  echo "the cross build failed"
  echo "windows: 0 passed, 1 failed"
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

passed=0
failed=0
skipped=0

unit_log="$build/unit_tests.log"
if [ -f "$build/tests/unit_tests.exe" ]; then
  echo "== unit tests under Wine"
  unit_status=0
  (cd "$build/tests" && wine ./unit_tests.exe) </dev/null >"$unit_log" 2>&1 || unit_status=$?
  grep -E '^\[  (PASSED|FAILED) +\]' "$unit_log" || true
  ran=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\..*/\1/p' "$unit_log")
  lost=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\?, listed below.*/\1/p' "$unit_log")
  passed=$((passed + ${ran:-0}))
  failed=$((failed + ${lost:-0}))
  if [ "$unit_status" -ne 0 ] && [ -z "$lost" ]; then
    # It stopped before its summary: the run itself counts as a failure.
    tail -20 "$unit_log"
    failed=$((failed + 1))
  fi
fi

echo "== end-to-end table under Wine"
cli_log="$build/cli_tests.log"
python3 tests/cli/run_cli_tests.py --binary "$build/clustsplit.exe" --prefix wine --windows \
  </dev/null | tee "$cli_log" || true
tally=$(tail -1 "$cli_log")
if [[ "$tally" =~ ^([0-9]+)\ passed,\ ([0-9]+)\ failed,\ ([0-9]+)\ skipped$ ]]; then
  passed=$((passed + BASH_REMATCH[1]))
  failed=$((failed + BASH_REMATCH[2]))
  skipped=$((skipped + BASH_REMATCH[3]))
else
  failed=$((failed + 1))
fi

echo "windows: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
