#!/bin/sh
# setup_elevation.sh SOURCE SCRATCH REQUIRE HIGHEST: setup programs whose
# manifests ask for requireAdministrator (REQUIRE) and highestAvailable
# (HIGHEST), as NSIS writes one without a RequestExecutionLevel line. Each is
# refused on the plain and the cabinet route, the last line naming --setup,
# the level and --setup-elevation; with --setup-elevation required the image
# is built, the terminal and the report warn that it works only when
# started elevated, the JSON report names the level, and --verify warns too.
source=$1 scratch=$2 require=$3 highest=$4
release=$source/scripts/release.sh
fail() { echo "FAIL: $*"; exit 1; }
rm -rf "$scratch"
mkdir -p "$scratch"
echo "archive" >"$scratch/product.7z"
for case in "requireAdministrator|$require|plain" "highestAvailable|$highest|cabinet"; do
  level=${case%%|*} rest=${case#*|}
  program=${rest%|*} route=${rest#*|}
  set -- --archive "$scratch/product.7z" --setup "$program" --route "$route" --version 1.0.0.0 --key SourceRevision=t
  sh "$release" "$@" --out "$scratch/refused/" >"$scratch/log" 2>&1 && fail "$level: accepted"
  [ $? -eq 2 ] || fail "$level: not refused with 2"
  case "$(tail -n 1 "$scratch/log")" in
    "release.sh: --setup: '$program': the setup program asks for requestedExecutionLevel $level, so the image would work only when started elevated"*"--setup-elevation required"*"nothing was built") ;;
    *) cat "$scratch/log"; fail "$level: not the last line expected" ;;
  esac
  [ -e "$scratch/refused" ] && fail "$level: a refused release made its --out"
  sh "$release" "$@" --setup-elevation required --report-json "$scratch/$level.json" --out "$scratch/$level/" \
    >"$scratch/log" 2>&1 || { cat "$scratch/log"; fail "$level: refused with --setup-elevation required"; }
  grep -q "^release.sh: warning: the setup program asks for requestedExecutionLevel $level: the image works only when started elevated" \
    "$scratch/log" || { cat "$scratch/log"; fail "$level: no warning on the terminal"; }
  grep -q "^warning: the setup program asks for requestedExecutionLevel $level: the image works only when started elevated" \
    "$scratch/$level/bootstrapper.txt" || fail "$level: no warning in the report"
  grep -q "\"elevation\": \"$level\"" "$scratch/$level.json" || { cat "$scratch/$level.json"; fail "$level: not in the JSON report"; }
  sh "$release" --verify "$scratch/$level/bootstrapper.exe" \
    --sha256 "$(sha256sum <"$scratch/$level/bootstrapper.exe" | cut -d' ' -f1)" >"$scratch/log" 2>&1 || { cat "$scratch/log"; fail "$level: --verify"; }
  grep -q "^verify: warning: the setup program asks for requestedExecutionLevel $level" "$scratch/log" ||
    { cat "$scratch/log"; fail "$level: --verify does not warn"; }
  echo "$level on the $route route: refused, then built with a warning when required"
done
# A real installer: NSIS without a RequestExecutionLevel line, and with
# "RequestExecutionLevel user" (when makensis is at hand; the bench installs it).
if command -v makensis >/dev/null; then
  for line in "" "RequestExecutionLevel user"; do
    printf '%s\n' "OutFile \"$scratch/nsis.exe\"" "$line" "Section" "SectionEnd" >"$scratch/nsis.nsi"
    makensis -V1 "$scratch/nsis.nsi" >"$scratch/makensis.log" 2>&1 || { cat "$scratch/makensis.log"; fail "makensis"; }
    sh "$release" --archive "$scratch/product.7z" --setup "$scratch/nsis.exe" --route cabinet --version 1.0.0.0 \
      --key SourceRevision=t --out "$scratch/nsis/" >"$scratch/log" 2>&1
    status=$?
    if [ -z "$line" ]; then
      [ "$status" -eq 2 ] && tail -n 1 "$scratch/log" | grep -q "asks for requestedExecutionLevel requireAdministrator" ||
        { cat "$scratch/log"; fail "NSIS without RequestExecutionLevel: not refused as requireAdministrator"; }
    else
      [ "$status" -eq 0 ] && grep -q "requestedExecutionLevel asInvoker" "$scratch/nsis/bootstrapper.txt" ||
        { cat "$scratch/log"; fail "NSIS with RequestExecutionLevel user: not accepted as asInvoker"; }
    fi
  done
  echo "NSIS: requireAdministrator without RequestExecutionLevel (refused), asInvoker with 'user' (accepted)"
else
  echo "makensis is not installed: the NSIS case is left out"
fi
rm -rf "$scratch"
