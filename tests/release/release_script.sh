#!/bin/sh
# release_script.sh SOURCE SCRATCH SETUP: runs scripts/release.sh twice on the
# same payload (an archive made here, SETUP as the setup program, the cabinet
# route, a version and two build-defined keys) into two output directories,
# and checks the report and that both images are the same bytes; then that
# a missing file is refused before anything is built.
source=$1 scratch=$2 setup=$3
fail() { echo "FAIL: $*"; exit 1; }
rm -rf "$scratch"
mkdir -p "$scratch"
head -c 70000 /dev/zero | tr '\0' 'k' >"$scratch/product.7z"
for out in "$scratch/one" "$scratch/two/deeper"; do
  sh "$source/scripts/release.sh" --archive "$scratch/product.7z" --archive-name Kolvex.Product.7z \
    --setup "$setup" --route cabinet --version 3.1.4.1 --key BuildChannel=beta --key "SourceRevision=r 42" \
    --out "$out" >"$scratch/log" 2>&1 || { cat "$scratch/log"; fail "release.sh failed"; }
done
report=$scratch/one/bootstrapper.txt
for text in "B7  KOLVEX.PRODUCT.7Z              70000 bytes" "route: cabinet (setup program from BL SETUP.EX_)" \
  "result: the image keeps every payload rule"; do
  grep -qF -- "$text" "$report" || { cat "$report"; fail "no '$text' in the report"; }
done
grep -q '^BOOTSTRAPPER_EXTRA_KEY_2:STRING=SourceRevision=r 42$' "$scratch/one/build/CMakeCache.txt" ||
  fail "the second key did not reach the build"
cmp "$scratch/one/bootstrapper.exe" "$scratch/two/deeper/bootstrapper.exe" || fail "the two images differ"

if sh "$source/scripts/release.sh" --archive "$scratch/missing.7z" --setup "$setup" --route plain \
  --version 1.0.0.0 --out "$scratch/bad" >"$scratch/log" 2>&1; then
  fail "a missing archive was accepted"
fi
tr -s ' \n' ' ' <"$scratch/log" | grep -qF "BOOTSTRAPPER_ARCHIVE: '$scratch/missing.7z' does not exist" || { cat "$scratch/log"; fail "no message"; }
[ -e "$scratch/bad/bootstrapper.exe" ] && fail "an image was made"
rm -rf "$scratch"
echo "release.sh: checked, reproducible image; bad input refused"
