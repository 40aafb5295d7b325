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
# A test that times out runs again, up to three times: now and then the
# prefix's wineserver ends in the middle of a full parallel run (cause not yet
# found), and the programs of the tests then running wait for it for ever; a
# rerun starts a new one. A test that fails is not run again.
(cd "$build" && ctest --output-on-failure -j "$(nproc)" --timeout 600 --repeat after-timeout:3)
# A short bounded smoke of each fuzz harness; fuzz/run.sh with more seconds
# for a longer run.
sh "$root/fuzz/run.sh" 10
sh "$root/scripts/check.sh"
