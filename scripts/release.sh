#!/bin/sh
# Builds a release image from a product archive and a setup program, checks
# it with the image inspector, signs it when a certificate is given, and
# writes the release record beside it; or checks a shipped image.
#   scripts/release.sh --archive FILE --setup FILE --route cabinet|plain|patch
#                      --version A.B.C.D [--archive-name NAME]
#                      [--key NAME=VALUE]... (up to four build-defined keys)
#                      [--company TEXT] [--description TEXT] [--internal-name TEXT]
#                      [--copyright TEXT] [--product-name TEXT]
#                      [--sign-cert FILE --sign-key FILE | --sign-pkcs12 FILE |
#                       --sign-pkcs11-module FILE --sign-pkcs11-key URI [--sign-pkcs11-cert URI]]
#                      [--sign-password-fd N] [--sign-timestamp URL]... [--sign-tsa-cafile FILE]
#                      [--sign-name TEXT] [--sign-url URL] [--sign-cafile FILE]
#                      [--sign-time UNIX-SECONDS] [--sign-tool OSSLSIGNCODE]
#                      --out DIR | --out IMAGE.exe
#   scripts/release.sh --verify IMAGE [--archive FILE --setup FILE]
#                      [--sign-cafile FILE] [--sign-tsa-cafile FILE]
# The key's password or the token's PIN, if any, is read from the environment
# variable BOOTSTRAPPER_SIGN_PASSWORD or from descriptor N (--sign-password-fd
# N, a pipe), never from the command line.
# --out DIR gives DIR/bootstrapper.exe; --out NAME.exe names the image. Beside
# the image go IMAGE.sha256 (sha256sum format) and the report, NAME.txt. An
# existing file of those names is replaced only when it is this script's own
# earlier output (the image matches its .sha256 and its report); anything else
# in the directory is left alone. The build tree is a temporary directory of
# its own, removed at the end.
# A --key whose NAME is one of the default keys (ProductFamily, BuildChannel,
# SourceRevision, BuildKind) replaces that key; another NAME takes the first
# key that no --key has replaced yet.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
usage() { sed -n '/^#   scripts\/release.sh --archive/,/^# *\[--sign-cafile FILE\] \[--sign-tsa-cafile FILE\]$/s/^# \{0,1\}//p' "$0" >&2; }
problem() {
  echo "release.sh: $*" >&2
  exit 2
}
# A command line that is wrong as a whole: the problem, then the usage.
usage_problem() {
  echo "release.sh: $*" >&2
  usage
  exit 2
}
absolute() { case "$1" in /*) echo "$1" ;; *) echo "$PWD/$1" ;; esac; }

# The signature check of --verify (cmake/verify-signature.sh): the Authenticode
# signature against CAFILE (the system's certificates when none is given) and,
# with a TSA_CAFILE, its timestamp against that.
verify_signature() {
  sh "$root/cmake/verify-signature.sh" "$1" "${2:-/etc/ssl/certs/ca-certificates.crt}" ${3:+"$3"}
}

# Builds the native image inspector into DIR, for --verify.
build_inspector() {
  sh "$root/tools/build_host_tools.sh" "$1" || problem "the image inspector did not build (scripts/install-deps.sh installs what it needs)"
}

verify() {
  image=$1
  shift
  archive="" setup="" cafile="" tsa_cafile=""
  while [ $# -gt 0 ]; do
    [ $# -ge 2 ] || problem "$1 needs a value"
    case "$1" in
      --archive) archive=$2 ;;
      --setup) setup=$2 ;;
      --sign-cafile) cafile=$2 ;;
      --sign-tsa-cafile) tsa_cafile=$2 ;;
      *) problem "unknown option '$1' for --verify (it takes --archive, --setup, --sign-cafile, --sign-tsa-cafile)" ;;
    esac
    shift 2
  done
  [ -f "$image" ] || problem "--verify: '$image' is not a file"
  for file in "$archive" "$setup" "$cafile" "$tsa_cafile"; do
    [ -z "$file" ] || [ -f "$file" ] || problem "'$file' does not exist"
  done
  work=$(mktemp -d "${TMPDIR:-/tmp}/bootstrapper-verify.XXXXXX")
  trap 'rm -rf "$work"' EXIT INT TERM
  build_inspector "$work"
  failed=0
  if "$work/image_inspector" "$image" >"$work/report" 2>"$work/problems"; then
    echo "verify: the image keeps every rule"
  else
    cat "$work/problems" >&2
    echo "verify: FAILED: the image breaks the rules above" >&2
    failed=1
  fi
  sums=$image.sha256
  if [ -f "$sums" ]; then
    if (cd "$(dirname "$image")" && sha256sum --quiet -c "$(basename "$sums")") >"$work/sums" 2>&1; then
      echo "verify: the image matches $(basename "$sums")"
    else
      cat "$work/sums" >&2
      echo "verify: FAILED: the image does not match $sums" >&2
      failed=1
    fi
  fi
  if grep -q '^signature: none$' "$work/report"; then
    echo "verify: the image is not signed"
  elif verify_signature "$image" "$cafile" "$tsa_cafile" >"$work/signature" 2>&1; then
    sed 's/^/verify: /' "$work/signature"
  else
    cat "$work/signature" >&2
    echo "verify: FAILED: the signature does not verify" >&2
    failed=1
  fi
  compare() {  # what, given file, report line prefix
    expected=$(sed -n "s/^$3: //p" "$work/report" | head -n 1)
    actual=$(sha256sum <"$2" | cut -d' ' -f1)
    if [ -z "$expected" ]; then
      echo "verify: FAILED: the report of the image holds no '$3'" >&2
      failed=1
    elif [ "$expected" = "$actual" ]; then
      echo "verify: the $1 in the image is $2 (sha256 $actual)"
    else
      echo "verify: FAILED: the $1 in the image (sha256 $expected) is not $2 (sha256 $actual)" >&2
      failed=1
    fi
  }
  [ -z "$archive" ] || compare archive "$archive" "archive sha256"
  if [ -n "$setup" ]; then
    if grep -q '^route: patch' "$work/report"; then
      compare "setup patch" "$setup" "setup patch sha256"
    else
      compare "setup program" "$setup" "setup program sha256"
    fi
  fi
  [ "$failed" -eq 0 ] || { echo "release.sh: $image did not pass verification" >&2; exit 1; }
  echo "release.sh: $image verified"
  exit 0
}
case "${1-}" in --help | -h | "") usage && exit 2 ;; esac
[ "$1" = "--verify" ] && { [ $# -ge 2 ] || problem "--verify needs an image"; shift; verify "$@"; }

out=""
settings=""
add() { settings="$settings
-D$1=$2"; }
given() { printf "%s\n" "$settings" | grep -q "^-D$1="; }
# The four build-defined keys, in order; --key replaces them as said above.
key_1=ProductFamily=Kolvex key_2=BuildChannel=stable key_3=SourceRevision=unknown key_4=BuildKind=developer
set_1="" set_2="" set_3="" set_4=""
set_key() {
  case "$1" in *=*) ;; *) problem "--key needs NAME=VALUE, not '$1'" ;; esac
  name=${1%%=*}
  slot=""
  for i in 1 2 3 4; do
    eval "default=\$key_$i"
    [ "${default%%=*}" = "$name" ] && slot=$i
  done
  if [ -z "$slot" ]; then
    for i in 4 3 2 1; do
      eval "taken=\$set_$i"
      [ -z "$taken" ] && slot=$i
    done
  fi
  [ -n "$slot" ] || problem "--key: at most four keys; '$1' is one too many"
  eval "taken=\$set_$slot"
  [ -z "$taken" ] || problem "--key: '$1' replaces the key that an earlier --key already set ('$taken')"
  eval "set_$slot=\$1 key_$slot=\$1"
}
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
    *) usage_problem "unknown option '$1'" ;;
  esac
}
while [ $# -gt 0 ]; do
  case "$1" in
    --*) [ $# -ge 2 ] || problem "$1 needs a value" ;;
    *) usage_problem "'$1' is not an option" ;;
  esac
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
    *) usage_problem "unknown option '$1'" ;;
  esac
  shift 2
done
for required in --archive:ARCHIVE --setup:SETUP --route:SETUP_ROUTE --version:VERSION; do
  given "BOOTSTRAPPER_${required#*:}" || usage_problem "${required%%:*} is missing"
done
[ -n "$out" ] || usage_problem "--out is missing"
for i in 1 2 3 4; do
  eval "add BOOTSTRAPPER_EXTRA_KEY_$i \"\$key_$i\""
done
case "$set_1$set_2$set_3$set_4" in
  *SourceRevision=*) ;;
  *) echo "release.sh: warning: no --key SourceRevision=...: the image's version record says" \
    "SourceRevision=unknown; give the revision the release was built from, for instance" \
    "--key SourceRevision=\$(git rev-parse HEAD)" >&2 ;;
esac

# Where the record goes, and what may be replaced there.
case "$out" in
  *.exe | *.EXE) image=$out ;;
  *) image=$out/bootstrapper.exe ;;
esac
dir=$(dirname "$image")
sums=$image.sha256
report=${image%.*}.txt
[ ! -e "$dir" ] || [ -d "$dir" ] || problem "--out: '$dir' exists and is not a directory"
earlier_output() {
  [ -f "$image" ] && [ -f "$sums" ] && [ -f "$report" ] || return 1
  hash=$(sha256sum <"$image" | cut -d' ' -f1)
  [ "$(cat "$sums")" = "$hash  $(basename "$image")" ] && grep -qx "image sha256: $hash" "$report"
}
for file in "$image" "$sums" "$report"; do
  [ -e "$file" ] || [ -L "$file" ] || continue
  [ -f "$file" ] && [ ! -L "$file" ] && earlier_output && continue
  problem "--out: '$file' exists and is not an earlier output of release.sh (an image with its .sha256 and" \
    "report); it is left as it is: remove it yourself, or choose another --out"
done

build=$(mktemp -d "${TMPDIR:-/tmp}/bootstrapper-release.XXXXXX")
trap 'rm -rf "$build"' EXIT INT TERM
# Messages of the build name its settings; say them as this script's options.
as_options() {
  sed -e 's/BOOTSTRAPPER_ARCHIVE_NAME/--archive-name/g' -e 's/BOOTSTRAPPER_ARCHIVE/--archive/g' \
    -e 's/BOOTSTRAPPER_SETUP_ROUTE/--route/g' -e 's/BOOTSTRAPPER_SETUP/--setup/g' \
    -e 's/BOOTSTRAPPER_VERSION/--version/g' -e 's/BOOTSTRAPPER_EXTRA_KEY_[1-4]/--key/g' \
    -e 's/BOOTSTRAPPER_COMPANY_NAME/--company/g' -e 's/BOOTSTRAPPER_FILE_DESCRIPTION/--description/g' \
    -e 's/BOOTSTRAPPER_INTERNAL_NAME/--internal-name/g' -e 's/BOOTSTRAPPER_LEGAL_COPYRIGHT/--copyright/g' \
    -e 's/BOOTSTRAPPER_PRODUCT_NAME/--product-name/g' -e 's/BOOTSTRAPPER_SIGN_CERT/--sign-cert/g' \
    -e 's/BOOTSTRAPPER_SIGN_KEY/--sign-key/g' -e 's/BOOTSTRAPPER_SIGN_CAFILE/--sign-cafile/g' \
    -e 's/BOOTSTRAPPER_SIGN_TIMESTAMP/--sign-timestamp/g' -e 's/BOOTSTRAPPER_SIGN_TIME/--sign-time/g' \
    -e 's/BOOTSTRAPPER_SIGN_PKCS12/--sign-pkcs12/g' -e 's/BOOTSTRAPPER_SIGN_PKCS11_MODULE/--sign-pkcs11-module/g' \
    -e 's/BOOTSTRAPPER_SIGN_PKCS11_KEY/--sign-pkcs11-key/g' -e 's/BOOTSTRAPPER_SIGN_PKCS11_CERT/--sign-pkcs11-cert/g' \
    -e 's/BOOTSTRAPPER_SIGN_TSA_CAFILE/--sign-tsa-cafile/g' -e 's/BOOTSTRAPPER_SIGN_NAME/--sign-name/g' \
    -e 's/BOOTSTRAPPER_SIGN_URL/--sign-url/g' -e 's/BOOTSTRAPPER_OSSLSIGNCODE/--sign-tool/g' "$@"
}
# One setting per line, so that values with spaces stay whole.
old_ifs=$IFS
IFS='
'
# shellcheck disable=SC2086
if ! cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-w64-mingw32.cmake" \
  -DBOOTSTRAPPER_BUILD_TESTS=OFF $settings >"$build/configure.log" 2>&1; then
  sed -n '/CMake Error/,$p' "$build/configure.log" | as_options >&2
  problem "the settings above were refused; nothing was built"
fi
IFS=$old_ifs
# The build checks the image (and signs it) before it counts as built.
if ! cmake --build "$build" --target bootstrapper >"$build/build.log" 2>&1; then
  as_options "$build/build.log" >&2
  problem "the build failed; no image was written"
fi

mkdir -p "$dir"
cp "$build/bin/bootstrapper.exe" "$image"
"$build/bin/image_inspector" "$image" >"$report"
(cd "$dir" && sha256sum "$(basename "$image")") >"$sums"
cat "$report"
echo "Image: $image"
echo "Checksum: $sums"
echo "Report: $report"
