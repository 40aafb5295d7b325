#!/bin/sh
# Installs what is missing, builds, runs every test under Wine, and then the
# fuzz harnesses briefly, and then the gates of scripts/check.sh (format,
# analysers, the clang build and its tests).
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
sh "$root/scripts/install-deps.sh"
BUILD_DIR=$build sh "$root/scripts/build.sh"
# Create the build tree's Wine prefix and start its session before the tests,
# so that no test pays for it.
(. "$root/cmake/wine-env.sh" && wine_prepare "$build/wineprefix")
# Every test runs once; one that hangs is stopped after 600 s and fails with
# its name.
(cd "$build" && ctest --output-on-failure -j "$(nproc)" --timeout 600)
# A short bounded smoke of each fuzz harness; fuzz/run.sh with more seconds
# for a longer run.
sh "$root/fuzz/run.sh" 10
sh "$root/scripts/check.sh"
