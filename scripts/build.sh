#!/bin/sh
# Configures and builds into $BUILD_DIR (default: build/), passing any
# arguments on to CMake as settings, for instance -DBOOTSTRAPPER_SETUP_ROUTE=plain.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
if [ ! -f "$build/CMakeCache.txt" ] || [ $# -gt 0 ]; then
  cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-w64-mingw32.cmake" "$@"
fi
cmake --build "$build"
