#!/bin/sh
# release_script.sh SOURCE SCRATCH SETUP: scripts/release.sh as a release
# engineer uses it, on an archive made here and SETUP as the setup program
# (cabinet route):
# - two releases, into a directory that holds a file of the user's and under
#   an image name, give the same image, with a .sha256 and a report that holds
#   the hashes, flags, manifest and version record; the user's file is kept;
# - a release again into its own earlier output replaces it; a file of the
#   user's where the record would go, or a changed earlier image, is refused
#   and kept;
# - wrong command lines and inputs are refused, naming the option;
# - --verify passes the shipped image with its inputs and fails a changed
#   image, other inputs, and a signature that does not verify.
source=$1 scratch=$2 setup=$3
release=$source/scripts/release.sh
fail() { echo "FAIL: $*"; exit 1; }
rm -rf "$scratch"
mkdir -p "$scratch/one/build"
head -c 70000 /dev/zero | tr '\0' 'k' >"$scratch/product.7z"
echo "the user's notes" >"$scratch/one/notes.txt"
echo "the user's build notes" >"$scratch/one/build/notes.txt"
# Each option once: a case that gives another version gives it instead.
payload() {
  echo --archive "$scratch/product.7z" --archive-name Kolvex.Product.7z --setup "$setup" --route cabinet \
    --version "${1:-3.1.4.1}"
}
for out in "$scratch/one" "$scratch/two/deeper/kolvex-installer.exe"; do
  # shellcheck disable=SC2046
  sh "$release" $(payload) --key BuildChannel=beta --key "SourceRevision=r 42" --key Flavor=gold --out "$out" \
    >"$scratch/log" 2>&1 ||
    { cat "$scratch/log"; fail "release.sh failed"; }
done
grep -q "warning" "$scratch/log" && { cat "$scratch/log"; fail "a warning although SourceRevision was given"; }
image=$scratch/one/bootstrapper.exe report=$scratch/one/bootstrapper.txt
[ "$(cat "$scratch/one/notes.txt")" = "the user's notes" ] || fail "the user's file in --out was changed"
[ "$(cat "$scratch/one/build/notes.txt")" = "the user's build notes" ] || fail "the user's file in --out/build was changed"
[ "$(ls "$scratch/one" | tr '\n' ' ')" = "bootstrapper.exe bootstrapper.exe.sha256 bootstrapper.intoto.jsonl bootstrapper.txt build notes.txt " ] ||
  fail "--out holds: $(ls "$scratch/one")"
cmp "$image" "$scratch/two/deeper/kolvex-installer.exe" || fail "the two images differ"
[ -f "$scratch/two/deeper/kolvex-installer.exe.sha256" ] && [ -f "$scratch/two/deeper/kolvex-installer.txt" ] ||
  fail "no record beside the named image"
(cd "$scratch/one" && sha256sum -c bootstrapper.exe.sha256) || fail "the .sha256 does not check"
sha() { sha256sum <"$1" | cut -d' ' -f1; }
for text in "image sha256: $(sha "$image")" "archive sha256: $(sha "$scratch/product.7z")" \
  "setup program sha256: $(sha "$setup")" "B7  KOLVEX.PRODUCT.7Z              70000 bytes  language 1033  sha256 $(sha "$scratch/product.7z")" \
  "route: cabinet (setup program from BL SETUP.EX_)" "expands to $(wc -c <"$setup") bytes, sha256 $(sha "$setup")" \
  "dll characteristics: 0x8540 DYNAMIC_BASE NX_COMPAT NO_SEH TERMINAL_SERVER_AWARE" \
  "characteristics: 0x032E LARGE_ADDRESS_AWARE" "version record: file 3.1.4.1, product 3.1.4.1" \
  "  FileVersion: 3.1.4.1" "  Flavor: gold" "  BuildChannel: beta" "  SourceRevision: r 42" \
  "  BuildKind: developer" 'requestedExecutionLevel level="asInvoker"' "result: the image keeps every rule"; do
  grep -qF -- "$text" "$report" || { cat "$report"; fail "no '$text' in the report"; }
done
[ "$(grep -c SourceRevision "$report")" -eq 1 ] || fail "the version record names SourceRevision more than once"
# A key of a new name takes the first slot that no --key replaced: ProductFamily's.
grep -q "ProductFamily" "$report" && fail "a new key name did not replace the first default key"
[ "$(sed -n 's/^  \(Flavor\|BuildChannel\|SourceRevision\|BuildKind\): .*/\1/p' "$report" | tr '\n' ' ')" = \
  "Flavor BuildChannel SourceRevision BuildKind " ] || fail "the build-defined keys are not in their slots"

# Again into its own earlier output: replaced, the user's file kept.
# shellcheck disable=SC2046
sh "$release" $(payload) --key "SourceRevision=r 43" --out "$scratch/one" >"$scratch/log" 2>&1 ||
  { cat "$scratch/log"; fail "a release over its own earlier output failed"; }
grep -qF "  SourceRevision: r 43" "$report" || fail "the earlier output was not replaced"
[ "$(cat "$scratch/one/notes.txt")" = "the user's notes" ] || fail "the user's file was changed"

# What a CI job sees: a progress line for each stage; with --verbose the
# build's output too, and with --log it is kept; --report-json; --out DIR/
# with its slash gives no doubled one.
# shellcheck disable=SC2046
sh "$release" $(payload) --key "SourceRevision=r 44" --verbose --log "$scratch/build.log" \
  --report-json "$scratch/json/report.json" --out "$scratch/one/" >"$scratch/out.txt" 2>"$scratch/err.txt" ||
  { cat "$scratch/out.txt" "$scratch/err.txt"; fail "release.sh --verbose failed"; }
for line in "configuring the build (log: $scratch/build.log)" "building the image" "checking the image" \
  "writing $scratch/one/bootstrapper.exe"; do
  grep -qxF "release.sh: $line" "$scratch/out.txt" || { cat "$scratch/out.txt"; fail "no progress line '$line'"; }
done
grep -qx "Image: $scratch/one/bootstrapper.exe" "$scratch/out.txt" || { cat "$scratch/out.txt"; fail "not the image's name"; }
grep -q "Linking CXX executable bin/bootstrapper.exe" "$scratch/err.txt" || { cat "$scratch/err.txt"; fail "--verbose shows no build"; }
grep -q "Linking CXX executable bin/bootstrapper.exe" "$scratch/build.log" || fail "--log keeps no build log"
grep -q "Linking CXX" "$scratch/out.txt" && fail "the build's output reached the standard output"
grep -q "Linking CXX" "$scratch/log" && fail "the build's output reached the terminal without --verbose"
json=$scratch/json/report.json
if command -v python3 >/dev/null; then python3 -m json.tool "$json" >/dev/null || { cat "$json"; fail "not JSON"; }; fi
for text in "\"image_sha256\": \"$(sha "$image")\"" '"version": "3.1.4.1"' '"route": "cabinet"' \
  "\"archive_sha256\": \"$(sha "$scratch/product.7z")\"" "\"setup_program_sha256\": \"$(sha "$setup")\"" \
  '"name": "KOLVEX.PRODUCT.7Z", "bytes": 70000' '"elevation": null' '"signer": null' '"verdict": "released"' \
  '"rules": {"verdict": "ok"'; do
  grep -qF -- "$text" "$json" || { cat "$json"; fail "no '$text' in the JSON report"; }
done

# refused EXPECTED-TEXT ARGUMENTS...: release.sh fails, and its last line,
# which names the cause, holds the text; no CMake error block reaches it.
refused() {
  text=$1
  shift
  expected=2
  [ "$1" = --verify ] && expected=1
  sh "$release" "$@" >"$scratch/log" 2>&1
  code=$?
  [ "$code" -ne 0 ] || fail "accepted: $*"
  [ "$code" -eq "$expected" ] || { cat "$scratch/log"; fail "exit $code, not $expected: $*"; }
  tail -n 1 "$scratch/log" | grep -qF -- "$text" || { cat "$scratch/log"; fail "the last line says no '$text' for: $*"; }
  grep -q "CMake Error\|Call Stack" "$scratch/log" && { cat "$scratch/log"; fail "a CMake error block for: $*"; }
}
# A file of the user's where the report would go; a changed earlier image.
mkdir -p "$scratch/three"
echo "the user's report" >"$scratch/three/bootstrapper.txt"
# shellcheck disable=SC2046
refused "--out: '$scratch/three/bootstrapper.txt' exists and is not an earlier output of release.sh" $(payload) \
  --out "$scratch/three"
[ "$(cat "$scratch/three/bootstrapper.txt")" = "the user's report" ] || fail "the user's report was changed"
[ -e "$scratch/three/bootstrapper.exe" ] && fail "an image was written beside the user's file"
cp -p "$image" "$scratch/kept.exe"
printf 'x' >>"$image"
# shellcheck disable=SC2046
refused "--out: '$image' exists and is not an earlier output of release.sh" $(payload) --out "$scratch/one"
cmp -s "$image" "$scratch/kept.exe" && fail "the changed image was replaced"
# shellcheck disable=SC2046
refused "--out: '$scratch/one/notes.txt' exists and is not a directory" $(payload) --out "$scratch/one/notes.txt/x.exe"

# --help: every option that the releasing document's table of options names,
# with its words, from the one option table; exit 0.
sh "$release" --help >"$scratch/help" 2>&1 || { cat "$scratch/help"; fail "--help failed"; }
documented=$(sed -n '/^## What release.sh takes/,/^`--key` with one of/p' "$source/docs/releasing.md" |
  grep -o -- '`--[a-z0-9-]*[a-z0-9]' | tr -d '`' | grep -v -x -e --help -e --sign | sort -u)
[ "$(echo "$documented" | grep -c .)" -ge 10 ] || fail "docs/releasing.md: the table of options is not found"
for option in $documented; do
  grep -q -- "^  $option\( \|$\)" "$scratch/help" || { cat "$scratch/help"; fail "--help does not list $option"; }
done
grep -q -- "^  --sign-chain FILE  *the intermediate certificates" "$scratch/help" || { cat "$scratch/help"; fail "--help: --sign-chain"; }

# Command lines and inputs.
refused "--version is missing" --archive "$scratch/product.7z" --setup "$setup" --route cabinet --out "$scratch/bad"
refused "unknown option '--colour'" --colour blue
refused "--out needs a value" --out
# shellcheck disable=SC2046
refused "--version: field 4 of '1.2.3.70000' is 70000, over 65535" $(payload 1.2.3.70000) --out "$scratch/bad"
# shellcheck disable=SC2046
refused "--version is given twice; give it once" $(payload) --version 1.2.3.5 --out "$scratch/bad"
refused "--archive and --setup look swapped" --archive "$setup" --setup "$scratch/product.7z" --route plain \
  --version 1.0.0.0 --out "$scratch/bad"
refused "--archive: '$scratch/missing.7z' does not exist" --archive "$scratch/missing.7z" --setup "$setup" \
  --route plain --version 1.0.0.0 --out "$scratch/bad"
grep -qF "warning: no --key SourceRevision=..." "$scratch/log" || { cat "$scratch/log"; fail "no warning"; }
grep -qF "release.sh: --out: '$scratch/bad' does not end in .exe: the image goes into the new directory $scratch/bad/" \
  "$scratch/log" || { cat "$scratch/log"; fail "a new --out without .exe is not said to be a directory"; }
[ -e "$scratch/bad" ] && fail "a refused release made its --out"

# --verify: the shipped image with its inputs; other inputs; the changed image.
cp -p "$scratch/kept.exe" "$image"
shipped=$(sha "$image")
sh "$release" --verify "$image" --sha256 "$shipped" --archive "$scratch/product.7z" --setup "$setup" \
  --report-json "$scratch/verify.json" \
  >"$scratch/log" 2>&1 || { cat "$scratch/log"; fail "--verify failed on the shipped image"; }
for text in '"verdict": "verified"' '"record": {"verdict": "ok"' '"signature": {"verdict": "none"' \
  "\"archive\": {\"verdict\": \"ok\", \"detail\": \"$scratch/product.7z\"}"; do
  grep -qF -- "$text" "$scratch/verify.json" || { cat "$scratch/verify.json"; fail "no '$text' in verify's JSON report"; }
done
for text in "verify: the image keeps every rule" "verify: the image matches bootstrapper.exe.sha256" \
  "verify: the image is not signed" "verify: the archive in the image is $scratch/product.7z" \
  "verify: the setup program in the image is $setup" "archive ok ($scratch/product.7z); setup program ok ($setup); provenance unsigned (bootstrapper.intoto.jsonl, no signature: the release was unsigned, subject bootstrapper.exe, archive and setup program as given): verified"; do
  grep -qF -- "$text" "$scratch/log" || { cat "$scratch/log"; fail "no '$text' from --verify"; }
done
refused "archive FAILED (not $setup)" --verify "$image" --sha256 "$shipped" --archive "$setup"
grep -qF "the archive in the image (sha256 $(sha "$scratch/product.7z")) is not $setup" "$scratch/log" || fail "no hashes"
printf 'x' >>"$image"
refused "record FAILED (the image does not match bootstrapper.exe.sha256)" --verify "$image" --sha256 "$shipped"
# Neither the signer nor the hash: a verified that anyone could earn, refused.
sh "$release" --verify "$image" >"$scratch/log" 2>&1
[ $? -eq 2 ] && tail -n 1 "$scratch/log" | grep -q -- "--expect-signer.*--sha256" ||
  { cat "$scratch/log"; fail "a verify with neither --expect-signer nor --sha256 was not refused naming both"; }
cp -p "$scratch/kept.exe" "$image"

# A signed copy: verifies against its certificate, not against another.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Kolvex test signing" \
  -addext extendedKeyUsage=codeSigning -keyout "$scratch/key.pem" -out "$scratch/cert.pem" >/dev/null 2>&1 ||
  fail "openssl"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Another" -keyout "$scratch/other-key.pem" \
  -out "$scratch/other.pem" >/dev/null 2>&1 || fail "openssl"
osslsigncode sign -certs "$scratch/cert.pem" -key "$scratch/key.pem" -h sha256 -in "$image" \
  -out "$scratch/signed.exe" >/dev/null || fail "osslsigncode sign"
sh "$release" --verify "$scratch/signed.exe" --sign-cafile "$scratch/cert.pem" --expect-signer-subject "CN=Kolvex test signing" \
  --archive "$scratch/product.7z" \
  >"$scratch/log" 2>&1 || { cat "$scratch/log"; fail "--verify failed on the signed image"; }
grep -qF "verify: signature verified against $scratch/cert.pem" "$scratch/log" || { cat "$scratch/log"; fail "no signature check"; }
refused "signature FAILED ($scratch/signed.exe does not verify against $scratch/other.pem: " --verify "$scratch/signed.exe" \
  --sign-cafile "$scratch/other.pem" --expect-signer-subject "CN=Kolvex test signing"
rm -rf "$scratch"
echo "release.sh: record written, user's files kept, bad input refused by name, shipped image verified"
