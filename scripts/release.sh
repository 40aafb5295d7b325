#!/bin/sh
# Builds a release image from a product archive and a setup program, checks
# it with the image inspector, and signs it when a certificate is given.
#   scripts/release.sh --archive FILE --setup FILE --route cabinet|plain|patch
#                      --version A.B.C.D [--archive-name NAME]
#                      [--key NAME=VALUE]... (up to four, the build-defined keys in order)
#                      [--company TEXT] [--description TEXT] [--internal-name TEXT]
#                      [--copyright TEXT] [--product-name TEXT]
#                      [--sign-cert FILE --sign-key FILE | --sign-pkcs12 FILE |
#                       --sign-pkcs11-module FILE --sign-pkcs11-key URI [--sign-pkcs11-cert URI]]
#                      [--sign-password-fd N] [--sign-timestamp URL]... [--sign-tsa-cafile FILE]
#                      [--sign-name TEXT] [--sign-url URL] [--sign-cafile FILE]
#                      [--sign-time UNIX-SECONDS] [--sign-tool OSSLSIGNCODE]
#                      --out DIR
# The key's password or the token's PIN, if any, is read from the environment
# variable BOOTSTRAPPER_SIGN_PASSWORD or from descriptor N (--sign-password-fd
# N, a pipe), never from the command line. The image is
# DIR/bootstrapper.exe and the inspector's report DIR/bootstrapper.txt; the
# build tree is DIR/build, configured afresh on every run.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
usage() {
  sed -n '4,/^# *--out DIR/s/^# \{0,1\}//p' "$0" >&2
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

# Signing options, handed to the build as the BOOTSTRAPPER_SIGN_* settings
# (cmake/Settings.cmake). The password or PIN never becomes a setting: it
# reaches the build in the environment, and osslsigncode through a pipe.
timestamps=""
sign_option() {
  case "$1" in
    --sign-cert) add BOOTSTRAPPER_SIGN_CERT "$(absolute "$2")" ;;
    --sign-key) add BOOTSTRAPPER_SIGN_KEY "$(absolute "$2")" ;;
    --sign-pkcs12) add BOOTSTRAPPER_SIGN_PKCS12 "$(absolute "$2")" ;;
    --sign-pkcs11-module) add BOOTSTRAPPER_SIGN_PKCS11_MODULE "$(absolute "$2")" ;;
    --sign-pkcs11-key) add BOOTSTRAPPER_SIGN_PKCS11_KEY "$2" ;;
    --sign-pkcs11-cert) add BOOTSTRAPPER_SIGN_PKCS11_CERT "$2" ;;
    --sign-cafile) add BOOTSTRAPPER_SIGN_CAFILE "$(absolute "$2")" ;;
    --sign-time) add BOOTSTRAPPER_SIGN_TIME "$2" ;;
    # Each one lengthens the list; the last setting of it counts.
    --sign-timestamp)
      timestamps="${timestamps:+$timestamps;}$2"
      add BOOTSTRAPPER_SIGN_TIMESTAMP "$timestamps" ;;
    --sign-tsa-cafile) add BOOTSTRAPPER_SIGN_TSA_CAFILE "$(absolute "$2")" ;;
    --sign-name) add BOOTSTRAPPER_SIGN_NAME "$2" ;;
    --sign-url) add BOOTSTRAPPER_SIGN_URL "$2" ;;
    --sign-tool)
      case "$2" in
        */*) add BOOTSTRAPPER_OSSLSIGNCODE "$(absolute "$2")" ;;
        *) add BOOTSTRAPPER_OSSLSIGNCODE "$(command -v "$2" || echo "$2")" ;;
      esac ;;
    --sign-password-fd)
      case "$2" in
        0 | [3-9]) ;;
        *) echo "release.sh: --sign-password-fd takes a descriptor, 0 or 3 to 9, not '$2'" >&2; exit 2 ;;
      esac
      if [ -t "$2" ]; then
        echo "release.sh: --sign-password-fd $2 is a terminal; give the password through a pipe" >&2
        exit 2
      fi
      BOOTSTRAPPER_SIGN_PASSWORD=$(cat <&"$2") && [ -n "$BOOTSTRAPPER_SIGN_PASSWORD" ] ||
        { echo "release.sh: --sign-password-fd $2: no password could be read from descriptor $2" >&2; exit 2; }
      export BOOTSTRAPPER_SIGN_PASSWORD ;;
    *) echo "release.sh: unknown option $1" >&2; usage ;;
  esac
}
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
    --sign-*) sign_option "$1" "$2" ;;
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
