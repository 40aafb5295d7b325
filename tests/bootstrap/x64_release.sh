#!/bin/sh
# x64_release.sh SOURCE SCRATCH SETUP_X64 WINE_RUN: a release as a release
# engineer makes one with a 64-bit (x64) setup program, on the 64-bit Windows
# lane (skipped, saying so, on the 32-bit one, where no x64 program runs):
# scripts/release.sh builds a cabinet-route and a plain-route image with it,
# --verify passes each with its inputs, and each image runs under Wine: the
# x64 setup program gets the install command line with the arguments, and
# its exit code is the run's; nothing stays in the temporary directory.
source=$1 scratch=$2 setup=$3 wine_run=$4
if [ "${BOOTSTRAPPER_WINE_LANE:-win32}" != win64 ]; then
  echo "skipped: an x64 setup program runs only on 64-bit Windows (the win64 lane: BOOTSTRAPPER_WINE_LANE=win64)"
  exit 77
fi
fail() { echo "FAIL: $*"; exit 1; }
rm -rf "$scratch"
mkdir -p "$scratch/temp"
trap 'rm -rf "$scratch"' EXIT
head -c 50000 /dev/zero | tr '\0' 'x' >"$scratch/product.7z"
windows() { printf 'Z:%s' "$(printf '%s' "$1" | tr '/' '\\')"; }
for route in cabinet plain; do
  out=$scratch/$route
  TMPDIR=$scratch sh "$source/scripts/release.sh" --archive "$scratch/product.7z" --setup "$setup" --route "$route" \
    --version 2.0.0.1 --key SourceRevision=x64-test --out "$out" >"$scratch/log" 2>&1 ||
    { cat "$scratch/log"; fail "$route: release.sh failed with the x64 setup program"; }
  grep -q "result: the image keeps every rule" "$out/bootstrapper.txt" ||
    { cat "$out/bootstrapper.txt"; fail "$route: the report does not pass the image"; }
  sh "$source/scripts/release.sh" --verify "$out/bootstrapper.exe" --sha256 "$(sha256sum <"$out/bootstrapper.exe" | cut -d' ' -f1)" \
    --archive "$scratch/product.7z" --setup "$setup" \
    >"$scratch/log" 2>&1 || { cat "$scratch/log"; fail "$route: --verify failed"; }
  rm -f "$scratch/report.txt"
  status=0
  TMP=$(windows "$scratch/temp") TEMP=$(windows "$scratch/temp") KOLVEX_DEMO_REPORT=$(windows "$scratch/report.txt") \
    KOLVEX_DEMO_EXIT_CODE=42 sh "$wine_run" "$out/bootstrapper.exe" --multi-install "two words" || status=$?
  [ "$status" = 42 ] || fail "$route: the run ended with $status, not the setup program's 42"
  report=$(iconv -f UTF-16LE -t UTF-8 "$scratch/report.txt") || fail "$route: the setup program wrote no report"
  printf '%s\n' "$report" | grep -q '^pointer bits: 64$' ||
    { printf '%s\n' "$report"; fail "$route: the setup program that ran is not the x64 one"; }
  printf '%s\n' "$report" | grep -q '^command line: .*--install-archive="[^"]*" --multi-install "two words"$' ||
    { printf '%s\n' "$report"; fail "$route: the install command line is not as expected"; }
  [ -z "$(ls -A "$scratch/temp")" ] || fail "$route: the run left $(ls -A "$scratch/temp")"
done
echo "releases with an x64 setup program build, verify and run"
