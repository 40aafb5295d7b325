#!/bin/sh
# Installs what is missing, builds, runs every test under Wine, and then the
# fuzz harnesses briefly, and then the gates of scripts/check.sh (format,
# analysers, shellcheck, the layer table, the clang build and its tests).
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
sh "$root/scripts/install-deps.sh"
BUILD_DIR=$build sh "$root/scripts/build.sh"
# Every test runs once in each lane, over the same build tree: on a 32-bit
# Windows, and on a 64-bit one, where our programs run under WoW64 (each lane
# with its own prefix and wineserver). The lane's prefix is made and its
# session started before its tests, so that no test pays for it. --timeout
# stops a test that has no TIMEOUT of its own (see docs/developing.md, Tests).
for lane in ${BOOTSTRAPPER_WINE_LANES:-win32 win64}; do
  echo "== lane $lane"
  (
    export BOOTSTRAPPER_WINE_LANE=$lane
    . "$root/cmake/wine-env.sh"
    wine_prepare "$(wine_lane_prefix "$build")"
    cd "$build" && ctest --output-on-failure -j "$(nproc)" --timeout 600
  )
done
# A short bounded smoke of each fuzz harness; fuzz/run.sh with more seconds
# for a longer run.
sh "$root/fuzz/run.sh" 10
sh "$root/scripts/check.sh"
