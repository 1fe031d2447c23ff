#!/usr/bin/env bash
# Fails when a C++ file of src/, tests/, fuzz/ or bench/ is not formatted as
# .clang-format says. The formatter is pinned to Debian 12's clang-format 14:
# other versions lay out some constructs differently.
set -euo pipefail
cd "$(dirname "$0")/.."

source .ci/lib.sh

need clang-format-14 clang-format-14
install_needed

git ls-files -z -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'fuzz/*.cpp' 'fuzz/*.h' \
  'bench/*.cpp' 'bench/*.h' | xargs -0 clang-format-14 --dry-run -Werror
echo "format: all files as .clang-format says"
