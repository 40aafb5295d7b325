#!/bin/sh
# Runs a Windows program under Wine in the build tree's private prefix.
# The prefix lives in $BOOTSTRAPPER_WINEPREFIX, or else in wineprefix/ beside
# the program's build tree; it is created once and reused, never ~/.wine.
# What every Wine run needs (prefix, architecture, locale) is in wine-env.sh.
set -e
program=$1
if [ -z "$BOOTSTRAPPER_WINEPREFIX" ]; then
  dir=$(cd "$(dirname "$program")" && pwd)
  while [ "$dir" != / ] && [ ! -f "$dir/CMakeCache.txt" ]; do dir=$(dirname "$dir"); done
  [ "$dir" = / ] && dir=$(cd "$(dirname "$program")" && pwd)
  BOOTSTRAPPER_WINEPREFIX=$dir/wineprefix
fi
. "$(dirname "$0")/wine-env.sh"
wine_prepare "$BOOTSTRAPPER_WINEPREFIX" || exit 1
exec wine "$@"
