#!/bin/sh
# Installs what is missing, builds, and runs the bootstrapper on its built-in
# demo payload under Wine. Arguments after -- go to the bootstrapper.
# Exits with 0 when the run did what a run should: the demo setup program ran
# and the bootstrapper passed on its exit code, or a --cleanup run ended with
# 0; otherwise with 1 and a last line that says what went wrong.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
while [ $# -gt 0 ]; do
  case "$1" in
    --) shift; break ;;
    *) echo "usage: scripts/demo.sh [-- BOOTSTRAPPER-ARGUMENTS...]" >&2; exit 2 ;;
  esac
done
failed() { echo "Demo failed: $*" >&2; exit 1; }

sh "$root/scripts/install-deps.sh"
BUILD_DIR=$build sh "$root/scripts/build.sh"

. "$root/cmake/wine-env.sh"
# The lane's prefix (BOOTSTRAPPER_WINE_LANE=win64 for a 64-bit Windows).
BOOTSTRAPPER_WINEPREFIX=$(wine_lane_prefix "$build") || failed "BOOTSTRAPPER_WINE_LANE must be win32 or win64."
export BOOTSTRAPPER_WINEPREFIX
wine_use_prefix "$BOOTSTRAPPER_WINEPREFIX" || failed "the Wine prefix $BOOTSTRAPPER_WINEPREFIX cannot be used (see above)."
report_unix="$build/demo-report.txt"
rm -f "$report_unix"
KOLVEX_DEMO_REPORT=$(winepath -w "$report_unix") || failed "Wine cannot name $report_unix (winepath failed)."
export KOLVEX_DEMO_REPORT

# Wine runs the demo starter, which runs the image and prints its whole exit
# code: the exit status of wine itself is cut to 8 bits, and is also what Wine
# answers when it could not run anything at all.
echo "Running: bootstrapper.exe $*"
status=0
started=$("$root/cmake/wine-run.sh" "$build/bin/demo_run.exe" "$@") || status=$?
started=$(printf '%s\n' "$started" | tr -d '\r')
code=$(printf '%s\n' "$started" | sed -n 's/^bootstrapper exit code: \([0-9]*\) .*/\1/p' | tail -n 1)
if [ -z "$code" ]; then
  error=$(printf '%s\n' "$started" | sed -n 's/^bootstrapper not run: error \([0-9]*\)$/\1/p')
  [ -n "$error" ] && failed "Wine could not start bootstrapper.exe or wait for it (Windows error $error)."
  failed "Wine did not run the demo (wine exited with $status)."
fi

cleanup=no
for argument in "$@"; do
  [ "$(printf '%s' "$argument" | tr 'A-Z' 'a-z')" = --cleanup ] && cleanup=yes
done
setup_code=""
report=""
# The demo setup program's report is UTF-16LE (see tools/demo_setup).
[ -f "$report_unix" ] && report=$(iconv -c -f UTF-16LE -t UTF-8 "$report_unix" 2>/dev/null | sed -e '/^begin$/d' -e '/^end$/d')
[ -n "$report" ] && setup_code=$(printf '%s\n' "$report" | sed -n 's/^exit code: //p')
case $code in
  "$setup_code") meaning="the setup program's own, passed on" ;;
  101) meaning="the bootstrapper's own: no work directory was created, or its command line could not be split" ;;
  102) meaning="the bootstrapper's own: unpacking the payload failed" ;;
  103) meaning="the bootstrapper's own: the setup program could not be started or waited for, or the arguments were too long for its command line" ;;
  0) meaning="success" ;;
  *) meaning="not one of the bootstrapper's own" ;;
esac
[ "$cleanup" = yes ] && [ -z "$setup_code" ] && [ "$code" = 0 ] && meaning="a --cleanup run, which runs no setup program"
echo "Exit code: $code ($(printf '0x%08X' "$code")), $meaning"
if [ -f "$report_unix" ]; then
  echo "The demo setup program received:"
  printf '%s\n' "$report" | sed 's/^/  /'
else
  echo "The demo setup program did not run."
fi
# The prefix's %TEMP%, as Wine names it (Wine 8: C:\users\NAME\Temp; Wine 10:
# C:\users\NAME\AppData\Local\Temp).
temp_windows=$(wine cmd /c echo %TEMP% </dev/null 2>/dev/null | tr -d '\r')
temp_unix=$(winepath -u "$temp_windows" 2>/dev/null) || failed "Wine cannot name the temporary directory $temp_windows."
left=$(ls -d "$temp_unix"/KV_* 2>/dev/null || true)
if [ -n "$left" ]; then
  echo "Work directories still in the temporary directory:"
  echo "$left" | sed 's/^/  /'
else
  echo "Work directory: removed after the run."
fi

if [ ! -f "$report_unix" ]; then
  [ "$cleanup" = yes ] && [ "$code" = 0 ] && exit 0
  case $code in
    101 | 102 | 103) failed "the bootstrapper exited with $code, and the demo setup program did not run." ;;
    *) failed "the demo setup program did not run (the bootstrapper exited with $code)." ;;
  esac
fi
[ "$code" = "$setup_code" ] ||
  failed "the demo setup program exited with $setup_code, but the bootstrapper with $code."
