#!/bin/sh
# Builds a release image from a product archive and a setup program, checks
# it with the image inspector, and signs it when a certificate is given.
#   scripts/release.sh --archive FILE --setup FILE --route cabinet|plain|patch
#                      --version A.B.C.D [--archive-name NAME]
#                      [--key NAME=VALUE]... (up to four, the build-defined keys in order)
#                      [--company TEXT] [--description TEXT] [--internal-name TEXT]
#                      [--copyright TEXT] [--product-name TEXT]
#                      [--sign-cert FILE --sign-key FILE [--sign-cafile FILE] [--sign-time UNIX-SECONDS]]
#                      --out DIR
# The key's password, if any, is read from the environment variable
# BOOTSTRAPPER_SIGN_PASSWORD, never from the command line. The image is
# DIR/bootstrapper.exe and the inspector's report DIR/bootstrapper.txt; the
# build tree is DIR/build, configured afresh on every run.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
usage() {
  sed -n '4,10s/^# \{0,1\}//p' "$0" >&2
  exit 2
}
absolute() { case "$1" in /*) echo "$1" ;; *) echo "$PWD/$1" ;; esac; }

out="" keys=0
set_key() {
  keys=$((keys + 1))
  [ "$keys" -le 4 ] || { echo "release.sh: at most four --key settings" >&2; exit 2; }
  settings="$settings
-DBOOTSTRAPPER_EXTRA_KEY_$keys=$1"
}
settings=""
add() { settings="$settings
-D$1=$2"; }
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case "$1" in
    --archive) add BOOTSTRAPPER_ARCHIVE "$(absolute "$2")" ;;
    --archive-name) add BOOTSTRAPPER_ARCHIVE_NAME "$2" ;;
    --setup) add BOOTSTRAPPER_SETUP "$(absolute "$2")" ;;
    --route) add BOOTSTRAPPER_SETUP_ROUTE "$2" ;;
    --version) add BOOTSTRAPPER_VERSION "$2" ;;
    --company) add BOOTSTRAPPER_COMPANY_NAME "$2" ;;
    --description) add BOOTSTRAPPER_FILE_DESCRIPTION "$2" ;;
    --internal-name) add BOOTSTRAPPER_INTERNAL_NAME "$2" ;;
    --copyright) add BOOTSTRAPPER_LEGAL_COPYRIGHT "$2" ;;
    --product-name) add BOOTSTRAPPER_PRODUCT_NAME "$2" ;;
    --key) set_key "$2" ;;
    --sign-cert) add BOOTSTRAPPER_SIGN_CERT "$(absolute "$2")" ;;
    --sign-key) add BOOTSTRAPPER_SIGN_KEY "$(absolute "$2")" ;;
    --sign-cafile) add BOOTSTRAPPER_SIGN_CAFILE "$(absolute "$2")" ;;
    --sign-time) add BOOTSTRAPPER_SIGN_TIME "$2" ;;
    --out) out=$(absolute "$2") ;;
    *) usage ;;
  esac
  shift 2
done
[ -n "$out" ] || usage
for required in ARCHIVE SETUP SETUP_ROUTE VERSION; do
  printf "%s\n" "$settings" | grep -q "^-DBOOTSTRAPPER_$required=" || usage
done

build=$out/build
rm -rf "$build"
mkdir -p "$out"
# One setting per line, so that values with spaces stay whole.
old_ifs=$IFS
IFS='
'
# shellcheck disable=SC2086
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-w64-mingw32.cmake" \
  -DBOOTSTRAPPER_BUILD_TESTS=OFF $settings
IFS=$old_ifs
# The build checks the image (and signs it) before it counts as built.
cmake --build "$build" --target bootstrapper
cp "$build/bin/bootstrapper.exe" "$out/bootstrapper.exe"
"$build/bin/image_inspector" "$out/bootstrapper.exe" >"$out/bootstrapper.txt"
cat "$out/bootstrapper.txt"
echo "Image: $out/bootstrapper.exe"
