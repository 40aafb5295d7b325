#!/bin/sh
# Runs a Windows program under Wine in the build tree's private prefix.
# The prefix lives in $BOOTSTRAPPER_WINEPREFIX, or else beside the program's
# build tree, one for each lane (wineprefix/ for win32, wineprefix-win64/ for
# win64, as BOOTSTRAPPER_WINE_LANE chooses); it is created once and reused,
# never ~/.wine. What every Wine run needs (prefix, architecture, locale) is
# in wine-env.sh.
set -e
program=$1
. "$(dirname "$0")/wine-env.sh"
if [ -z "$BOOTSTRAPPER_WINEPREFIX" ]; then
  dir=$(cd "$(dirname "$program")" && pwd)
  while [ "$dir" != / ] && [ ! -f "$dir/CMakeCache.txt" ]; do dir=$(dirname "$dir"); done
  [ "$dir" = / ] && dir=$(cd "$(dirname "$program")" && pwd)
  BOOTSTRAPPER_WINEPREFIX=$(wine_lane_prefix "$dir")
fi
wine_prepare "$BOOTSTRAPPER_WINEPREFIX" || exit 1
exec wine "$@"
