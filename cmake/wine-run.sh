#!/bin/sh
# Runs a Windows program under Wine in the build tree's private prefix.
# The prefix lives in $BOOTSTRAPPER_WINEPREFIX, or else in wineprefix/ beside
# the program's build tree; it is created once and reused, never ~/.wine.
set -e
program=$1
if [ -z "$BOOTSTRAPPER_WINEPREFIX" ]; then
  dir=$(cd "$(dirname "$program")" && pwd)
  while [ "$dir" != / ] && [ ! -f "$dir/CMakeCache.txt" ]; do dir=$(dirname "$dir"); done
  [ "$dir" = / ] && dir=$(cd "$(dirname "$program")" && pwd)
  BOOTSTRAPPER_WINEPREFIX=$dir/wineprefix
fi
export WINEPREFIX="$BOOTSTRAPPER_WINEPREFIX"
export WINEARCH=win32
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/.ready" ]; then
  mkdir -p "$WINEPREFIX"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.ready" ]; then
      wineboot -i </dev/null >/dev/null 2>&1 || true
      wineserver -w || true
      touch "$WINEPREFIX/.ready"
    fi
  ) 9>"$WINEPREFIX.lock"
fi
# A persistent wineserver, and Wine's background processes started with
# detached output, so that test runners do not wait for them on their pipes.
# Starting the session is a no-op when it already runs.
wineserver -p60 </dev/null >/dev/null 2>&1 || true
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
exec wine "$@"
