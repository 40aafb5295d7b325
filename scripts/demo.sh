#!/bin/sh
# Installs what is missing, builds, and runs the bootstrapper on its built-in
# demo payload under Wine. Arguments after -- go to the bootstrapper.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
while [ $# -gt 0 ]; do
  case "$1" in
    --) shift; break ;;
    *) echo "usage: scripts/demo.sh [-- BOOTSTRAPPER-ARGUMENTS...]" >&2; exit 2 ;;
  esac
done

sh "$root/scripts/install-deps.sh"
BUILD_DIR=$build sh "$root/scripts/build.sh"

export BOOTSTRAPPER_WINEPREFIX="$build/wineprefix"
. "$root/cmake/wine-env.sh"
wine_use_prefix "$BOOTSTRAPPER_WINEPREFIX"
run="$root/cmake/wine-run.sh"
report_unix="$build/demo-report.txt"
rm -f "$report_unix"
KOLVEX_DEMO_REPORT=$(winepath -w "$report_unix")
export KOLVEX_DEMO_REPORT

echo "Running: bootstrapper.exe $*"
set +e
"$run" "$build/bin/bootstrapper.exe" "$@"
code=$?
set -e

case $code in
  0) meaning="success (the setup program's own exit code)" ;;
  101) meaning="no work directory was created" ;;
  102) meaning="unpacking the payload failed" ;;
  103) meaning="the setup program could not be started or waited for" ;;
  *) meaning="the setup program's own exit code" ;;
esac
echo "Exit code: $code, $meaning (as Linux sees it: cut to 8 bits)"
if [ -f "$report_unix" ]; then
  echo "The demo setup program received:"
  sed 's/^/  /' "$report_unix"
else
  echo "The demo setup program did not run."
fi
left=$(ls -d "$BOOTSTRAPPER_WINEPREFIX"/drive_c/users/*/[Tt]emp/KV_* 2>/dev/null || true)
if [ -n "$left" ]; then
  echo "Work directories still in the temporary directory:"
  echo "$left" | sed 's/^/  /'
else
  echo "Work directory: removed after the run."
fi
