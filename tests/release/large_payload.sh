#!/bin/sh
# large_payload.sh SOURCE SCRATCH SETUP WINE_RUN: a fault test, run only when
# BOOTSTRAPPER_LARGE_TESTS=1 (it needs about 4 GiB of disk in SCRATCH and a
# minute): release.sh builds a plain-route image whose archive is exactly
# 2^30 bytes, the largest payload resource, and the image runs under Wine to
# its end: SETUP (the test setup program) reads the whole archive and the run
# ends with 0.
[ "${BOOTSTRAPPER_LARGE_TESTS:-}" = 1 ] || { echo "skipped: set BOOTSTRAPPER_LARGE_TESTS=1 to run it"; exit 77; }
source=$1 scratch=$2 setup=$3 wine_run=$4
fail() { echo "FAIL: $*"; exit 1; }
rm -rf "$scratch"
mkdir -p "$scratch"
truncate -s 1073741824 "$scratch/large.7z"
TMPDIR=$scratch sh "$source/scripts/release.sh" --archive "$scratch/large.7z" --setup "$setup" --route plain \
  --version 1.0.0.0 --key SourceRevision=large-payload-test --out "$scratch/out" >"$scratch/log" 2>&1 ||
  { cat "$scratch/log"; fail "release.sh failed"; }
rm -f "$scratch/large.7z"
grep -qF "B7  KOLVEX.PACKED.7Z          1073741824 bytes" "$scratch/out/bootstrapper.txt" ||
  { cat "$scratch/out/bootstrapper.txt"; fail "no 2^30-byte archive in the report"; }
report="Z:$(echo "$scratch/report.txt" | tr '/' '\\')"
KOLVEX_DEMO_REPORT=$report sh "$wine_run" "$scratch/out/bootstrapper.exe" || fail "the run ended with $?"
iconv -f UTF-16LE -t UTF-8 "$scratch/report.txt" | grep -q '^archive bytes read: 1073741824$' ||
  { iconv -f UTF-16LE -t UTF-8 "$scratch/report.txt"; fail "the setup program did not read the whole archive"; }
rm -rf "$scratch"
echo "a 2^30-byte payload image runs to its end"
