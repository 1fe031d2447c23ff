#!/usr/bin/env bash
# Makes the HDF5 C library the Windows build links: Debian's hdf5 source
# package, cross-built with MinGW-w64 as a static library with zlib (the
# filter Cell Ranger and AnnData files are compressed with), and installed
# into DIR/install (build-win-hdf5/install by default). The build runs HDF5's
# type-detection programs under Wine. When DIR/install was made by this same
# recipe, the script does nothing.
#
#   .ci/hdf5_mingw.sh                    # into build-win-hdf5/install
#   .ci/hdf5_mingw.sh /tmp/hdf5-win      # into /tmp/hdf5-win/install
#
# The cross build's CMake then takes -DHDF5_DIR=DIR/install/share/cmake
# (HDF5's own package configuration; HDF5_ROOT would be looked for inside
# the MinGW sysroot).
set -euo pipefail
dir="$(realpath -m "${1:-$(dirname "$0")/../build-win-hdf5}")"
cd "$(dirname "$0")/.."

install="$dir/install"
toolchain="$PWD/cmake/mingw-w64-x86_64.cmake"

source .ci/lib.sh

need cmake cmake
need dpkg-source dpkg-dev
need x86_64-w64-mingw32-gcc-posix gcc-mingw-w64-x86-64
need /usr/x86_64-w64-mingw32/lib/libz.a libz-mingw-w64-dev
need wine wine
need /usr/lib/wine/wine64 wine64
install_needed --no-install-recommends

# What the install is made from: this script (its options), the toolchain
# and the compiler. A cached install made otherwise is made again.
recipe="$(cat .ci/hdf5_mingw.sh "$toolchain" | sha256sum | cut -d' ' -f1) $(x86_64-w64-mingw32-gcc-posix -dumpfullversion)"
stamp="$install/clustsplit-recipe"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$recipe" ] && [ -f "$install/lib/libhdf5.a" ]; then
  echo "hdf5 for Windows: $install is up to date"
  exit 0
fi
rm -rf "$dir/src" "$dir/build" "$install"
mkdir -p "$dir/src"

add_deb_src
(cd "$dir/src" && apt-get source hdf5)
source_dir="$(find "$dir/src" -mindepth 1 -maxdepth 1 -type d -name 'hdf5-*' | head -n 1)"
if [ -z "$source_dir" ]; then
  echo "hdf5 for Windows: apt-get source hdf5 gave no source tree in $dir/src" >&2
  exit 1
fi

# MinGW has <unistd.h>, so HDF5 takes it for a POSIX system, but it has no
# <sys/wait.h>.
sed -i 's|^#include <sys/wait.h>$|#ifndef H5_HAVE_WIN32_API\n#include <sys/wait.h>\n#endif|' \
  "$source_dir/src/H5private.h"
grep -B1 '^#include <sys/wait.h>$' "$source_dir/src/H5private.h" |
  grep -qx '#ifndef H5_HAVE_WIN32_API' || {
  echo "hdf5 for Windows: no <sys/wait.h> include to guard in $source_dir/src/H5private.h" >&2
  exit 1
}

wine_headless "$dir/wine-prefix"

# Configured from inside its build tree: some of HDF5's probes write their
# findings into the working directory, where its CMake then reads them.
mkdir -p "$dir/build"
(cd "$dir/build" && cmake -S "$source_dir" -B . -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$(command -v wine)" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$install" \
  -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON -DBUILD_TESTING=OFF \
  -DHDF5_BUILD_TOOLS=OFF -DHDF5_BUILD_UTILS=OFF -DHDF5_BUILD_EXAMPLES=OFF \
  -DHDF5_BUILD_CPP_LIB=OFF -DHDF5_BUILD_FORTRAN=OFF -DHDF5_BUILD_JAVA=OFF \
  -DHDF5_BUILD_HL_LIB=OFF -DHDF5_ENABLE_Z_LIB_SUPPORT=ON -DHDF5_ENABLE_SZIP_SUPPORT=OFF \
  -DHDF5_ENABLE_ALL_WARNINGS=OFF -DHDF5_DISABLE_COMPILER_WARNINGS=ON \
  -DZLIB_INCLUDE_DIR=/usr/x86_64-w64-mingw32/include \
  -DZLIB_LIBRARY=/usr/x86_64-w64-mingw32/lib/libz.a </dev/null)
cmake --build "$dir/build" -j"$(nproc)" </dev/null
cmake --install "$dir/build" </dev/null

echo "$recipe" >"$stamp"
# Only the install is kept (some 9 MB): the sources, the build tree and Wine's
# prefix (700 MB) are made anew whenever the recipe changes. After a failure
# they stay, to be looked into.
wineserver -k || true
rm -rf "$dir/src" "$dir/build" "$dir/wine-prefix"
echo "hdf5 for Windows: installed into $install"
