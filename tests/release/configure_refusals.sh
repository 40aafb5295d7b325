#!/bin/bash
# configure_refusals.sh SOURCE SCRATCH SETUP UNMANIFESTED: configures one
# scratch build tree with bad payload, version and signing settings, one case
# at a time, and checks that each is refused with its message, which
# release.sh says as one line naming its option; then that good
# settings, a payload of exactly 2^30 bytes among them, are accepted. SETUP is
# a setup program that keeps every rule, UNMANIFESTED a 32-bit program without
# a manifest. Configuring only, without the tests, keeps it fast (the compiler
# checks are cached after the first case).
source=$1 scratch=$2 good_setup=$3 unmanifested=$4
rm -rf "$scratch"
mkdir -p "$scratch/files"
files=$scratch/files
echo "archive" >"$files/archive.7z"
cp "$good_setup" "$files/setup.exe"
echo "setup" >"$files/setup.txt"
: >"$files/empty.bin"
mkdir -p "$files/directory"
truncate -s 1073741825 "$files/over.bin"
truncate -s 1073741824 "$files/limit.bin"
long=KOLVEX$(printf '%0123d' 0)  # 129 characters
failures=0
# How release.sh says each refusal: one line, in the words of its options
# (its own functions, scripts/release/build.py).
release_build() {
  /usr/bin/python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import build; sys.stdout.write(eval(sys.argv[2]))' \
    "$source/scripts/release" "$@"
}
configure_refusal_line() { release_build 'build.configure_refusal_line(open(sys.argv[3], errors="replace").read()) + "\n"' "$1"; }
as_options() { release_build 'build.as_options(sys.stdin.read())'; }

configure() {
  # Every case starts from the same good settings, so that one case's bad
  # value cached by its failed run does not reach the next.
  cmake -S "$source" -B "$scratch/tree" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$source/cmake/toolchain-i686-w64-mingw32.cmake" -DBOOTSTRAPPER_BUILD_TESTS=OFF \
    -DBOOTSTRAPPER_ARCHIVE="$files/archive.7z" -DBOOTSTRAPPER_SETUP="$files/setup.exe" \
    -DBOOTSTRAPPER_ARCHIVE_NAME=KOLVEX.PACKED.7Z -DBOOTSTRAPPER_SETUP_ROUTE=plain -DBOOTSTRAPPER_VERSION=1.0.0.0 \
    -DBOOTSTRAPPER_SIGN_CERT= -DBOOTSTRAPPER_SIGN_KEY= -DBOOTSTRAPPER_SIGN_TIME= -DBOOTSTRAPPER_SIGN_PKCS12= \
    -DBOOTSTRAPPER_SIGN_PKCS11_MODULE= -DBOOTSTRAPPER_SIGN_PKCS11_KEY= -DBOOTSTRAPPER_SIGN_PKCS11_CERT= \
    -DBOOTSTRAPPER_SIGN_CAFILE= -DBOOTSTRAPPER_SIGN_TIMESTAMP= -DBOOTSTRAPPER_SIGN_TSA_CAFILE= \
    -DBOOTSTRAPPER_SIGN_NAME= -DBOOTSTRAPPER_SIGN_URL= -UBOOTSTRAPPER_OSSLSIGNCODE "$@" >"$scratch/log" 2>&1
}

refused() {
  message=$1
  shift
  if configure "$@"; then
    echo "FAIL: accepted: $*"
    failures=$((failures + 1))
  elif ! tr -s ' \n' ' ' <"$scratch/log" | grep -qF -- "$message"; then
    echo "FAIL: refused without '$message': $*"
    cat "$scratch/log"
    failures=$((failures + 1))
  elif ! one_line=$(configure_refusal_line "$scratch/log") || [ "$(printf '%s\n' "$one_line" | wc -l)" -ne 1 ] ||
    ! printf '%s' "$one_line" | grep -qF -- "$(printf '%s' "$message" | as_options)" ||
    printf '%s' "$one_line" | sed 's/BOOTSTRAPPER_SIGN_P\(ASSWORD\|IN\)//g' | grep -q 'Call Stack\|CMake Error\|\.cmake:[0-9]\|CMakeLists\.txt:[0-9]\|BOOTSTRAPPER_'; then
    echo "FAIL: release.sh would not say it in one line naming the option: '$one_line'"
    cat "$scratch/log"
    failures=$((failures + 1))
  else
    echo "refused as expected: $*"
  fi
}

refused "BOOTSTRAPPER_ARCHIVE: '$files/missing.7z' does not exist" -DBOOTSTRAPPER_ARCHIVE="$files/missing.7z"
refused "BOOTSTRAPPER_SETUP: '$files/missing.exe' does not exist" -DBOOTSTRAPPER_SETUP="$files/missing.exe"
refused "is a directory, not a file" -DBOOTSTRAPPER_SETUP="$files/directory"
refused "is empty; the bootstrapper refuses an empty payload resource" -DBOOTSTRAPPER_ARCHIVE="$files/empty.bin"
refused "has 1073741825 bytes, over the limit of 2^30" -DBOOTSTRAPPER_SETUP="$files/over.bin"
refused "does not begin with \"kolvex\"" -DBOOTSTRAPPER_ARCHIVE_NAME=PRODUCT.7Z
refused "does not begin with \"kolvex\"" -DBOOTSTRAPPER_ARCHIVE_NAME=XKOLVEX.7Z
refused "holds a path separator" '-DBOOTSTRAPPER_ARCHIVE_NAME=KOLVEX\PACKED.7Z'
refused "holds a path separator" -DBOOTSTRAPPER_ARCHIVE_NAME=KOLVEX/PACKED.7Z
refused "holds a colon" -DBOOTSTRAPPER_ARCHIVE_NAME=KOLVEX.7Z:STREAM
refused "which a Windows file name may not hold" '-DBOOTSTRAPPER_ARCHIVE_NAME=KOLVEX?.7Z'
refused "which a Windows file name may not hold" '-DBOOTSTRAPPER_ARCHIVE_NAME=KOLVEX<1>.7Z'
refused "holds a control character" "-DBOOTSTRAPPER_ARCHIVE_NAME=KOLVEX$(printf '\t')7Z"
refused "ends with a dot or a space" -DBOOTSTRAPPER_ARCHIVE_NAME=KOLVEX.
refused "holds a character outside printable ASCII" "-DBOOTSTRAPPER_ARCHIVE_NAME=KOLVEX$(printf '\303\251').7Z"
refused "has 129 characters, over the limit of 128" -DBOOTSTRAPPER_ARCHIVE_NAME="$long"
refused "BOOTSTRAPPER_VERSION: field 4 of '1.2.3.70000' is 70000, over 65535" -DBOOTSTRAPPER_VERSION=1.2.3.70000
refused "BOOTSTRAPPER_VERSION: field 1 of '65536.0.0.0' is 65536, over 65535" -DBOOTSTRAPPER_VERSION=65536.0.0.0
refused "BOOTSTRAPPER_VERSION: field 2 of '1.123456789012.0.0' is 123456789012, over 65535" \
  -DBOOTSTRAPPER_VERSION=1.123456789012.0.0
refused "BOOTSTRAPPER_VERSION must be four numbers" -DBOOTSTRAPPER_VERSION=1.2.3
refused "BOOTSTRAPPER_SETUP: '$files/setup.txt': the setup program is not a Windows executable" \
  -DBOOTSTRAPPER_SETUP="$files/setup.txt"
refused "BOOTSTRAPPER_SETUP: '$unmanifested': the setup program is a 32-bit program without a manifest" \
  -DBOOTSTRAPPER_SETUP="$unmanifested"
refused "BOOTSTRAPPER_SETUP: '$unmanifested': the setup program is a 32-bit program without a manifest" \
  -DBOOTSTRAPPER_SETUP="$unmanifested" -DBOOTSTRAPPER_SETUP_ROUTE=cabinet
refused "BOOTSTRAPPER_ARCHIVE: '$files/setup.exe': the archive is a Windows executable" \
  -DBOOTSTRAPPER_ARCHIVE="$files/setup.exe"
refused "BOOTSTRAPPER_ARCHIVE and BOOTSTRAPPER_SETUP look swapped: the archive '$files/setup.exe' is a Windows executable and the setup program '$files/archive.7z' is not" \
  -DBOOTSTRAPPER_ARCHIVE="$files/setup.exe" -DBOOTSTRAPPER_SETUP="$files/archive.7z"
refused "BOOTSTRAPPER_SIGN_CERT is set but no key is" -DBOOTSTRAPPER_SIGN_CERT="$files/archive.7z"
refused "Signing needs both BOOTSTRAPPER_SIGN_CERT and BOOTSTRAPPER_SIGN_KEY" -DBOOTSTRAPPER_SIGN_KEY="$files/archive.7z"
refused "BOOTSTRAPPER_SIGN_KEY: '$files/none.pem' does not exist" \
  -DBOOTSTRAPPER_SIGN_CERT="$files/archive.7z" -DBOOTSTRAPPER_SIGN_KEY="$files/none.pem"
refused "BOOTSTRAPPER_SIGN_TIME must be a Unix time" -DBOOTSTRAPPER_SIGN_CERT="$files/archive.7z" \
  -DBOOTSTRAPPER_SIGN_KEY="$files/archive.7z" -DBOOTSTRAPPER_SIGN_TIME=yesterday
refused "BOOTSTRAPPER_SIGN_PASSWORD is not a setting" -DBOOTSTRAPPER_SIGN_PASSWORD=not-here
if grep -q "not-here" "$scratch/tree/CMakeCache.txt"; then
  echo "FAIL: the refused password setting stayed in CMakeCache.txt"
  failures=$((failures + 1))
fi
refused "BOOTSTRAPPER_SIGN_PIN is not a setting" -DBOOTSTRAPPER_SIGN_PIN=not-here
# The other key kinds, one at a time, and what goes with them.
key="-DBOOTSTRAPPER_SIGN_CERT=$files/archive.7z -DBOOTSTRAPPER_SIGN_KEY=$files/archive.7z"
token="-DBOOTSTRAPPER_SIGN_PKCS11_MODULE=$files/archive.7z -DBOOTSTRAPPER_SIGN_PKCS11_KEY=pkcs11:object=signing;type=private"
while IFS='|' read -r message settings; do
  # shellcheck disable=SC2086
  refused "$message" $settings
done <<EOF
Signing takes one key, not several: BOOTSTRAPPER_SIGN_KEY, BOOTSTRAPPER_SIGN_PKCS12|$key -DBOOTSTRAPPER_SIGN_PKCS12=$files/archive.7z
Signing takes one key, not several: BOOTSTRAPPER_SIGN_PKCS12, BOOTSTRAPPER_SIGN_PKCS11_KEY|$token -DBOOTSTRAPPER_SIGN_PKCS12=$files/archive.7z
BOOTSTRAPPER_SIGN_PKCS12 holds the certificates|-DBOOTSTRAPPER_SIGN_PKCS12=$files/archive.7z -DBOOTSTRAPPER_SIGN_CERT=$files/archive.7z
BOOTSTRAPPER_SIGN_PKCS12: '$files/none.p12' does not exist|-DBOOTSTRAPPER_SIGN_PKCS12=$files/none.p12
BOOTSTRAPPER_SIGN_PKCS11_KEY needs BOOTSTRAPPER_SIGN_PKCS11_MODULE|-DBOOTSTRAPPER_SIGN_PKCS11_KEY=pkcs11:object=signing -DBOOTSTRAPPER_SIGN_CERT=$files/archive.7z
BOOTSTRAPPER_SIGN_PKCS11_KEY needs its certificate|$token
Give the certificate once|$token -DBOOTSTRAPPER_SIGN_CERT=$files/archive.7z -DBOOTSTRAPPER_SIGN_PKCS11_CERT=pkcs11:object=signing;type=cert
BOOTSTRAPPER_SIGN_PKCS11_KEY holds a PIN|$token;pin-value=1234 -DBOOTSTRAPPER_SIGN_CERT=$files/archive.7z
BOOTSTRAPPER_SIGN_PKCS11_CERT holds a PIN|$token -DBOOTSTRAPPER_SIGN_PKCS11_CERT=pkcs11:object=signing;pin-source=file:/pin
BOOTSTRAPPER_SIGN_PKCS11_MODULE: '$files/directory' is a directory, not a file|$token -DBOOTSTRAPPER_SIGN_PKCS11_MODULE=$files/directory -DBOOTSTRAPPER_SIGN_CERT=$files/archive.7z
BOOTSTRAPPER_SIGN_PKCS11_MODULE is set but BOOTSTRAPPER_SIGN_PKCS11_KEY, the key's URI, is not|$key -DBOOTSTRAPPER_SIGN_PKCS11_MODULE=$files/archive.7z
BOOTSTRAPPER_SIGN_TIMESTAMP is set but no key is|-DBOOTSTRAPPER_SIGN_TIMESTAMP=http://127.0.0.1/
BOOTSTRAPPER_SIGN_TIMESTAMP: 'ftp://127.0.0.1/' is not an http:// or https:// URL|$key -DBOOTSTRAPPER_SIGN_TIMESTAMP=http://127.0.0.1/;ftp://127.0.0.1/
BOOTSTRAPPER_SIGN_TSA_CAFILE is set but BOOTSTRAPPER_SIGN_TIMESTAMP names no timestamp authority|$key -DBOOTSTRAPPER_SIGN_TSA_CAFILE=$files/archive.7z
BOOTSTRAPPER_SIGN_URL must be an http:// or https:// URL|$key -DBOOTSTRAPPER_SIGN_URL=kolvex.example
Signing needs osslsigncode (apt-get install osslsigncode), or BOOTSTRAPPER_OSSLSIGNCODE naming one|$key -DBOOTSTRAPPER_OSSLSIGNCODE=$files/none
EOF

# Accepted: the limits themselves, and the prefix in another letter case.
# The patch route carries a patch, not a program; the largest version.
for good in "-DBOOTSTRAPPER_ARCHIVE=$files/limit.bin" -DBOOTSTRAPPER_ARCHIVE_NAME=kolvex \
  -DBOOTSTRAPPER_ARCHIVE_NAME="$(printf 'Kolvex%0122d' 0)" -DBOOTSTRAPPER_VERSION=65535.65535.65535.65535 \
  -DBOOTSTRAPPER_VERSION=00001.0.0.0 "-DBOOTSTRAPPER_SETUP=$files/setup.txt -DBOOTSTRAPPER_SETUP_ROUTE=patch" \
  "$token -DBOOTSTRAPPER_SIGN_CERT=$files/archive.7z"; do
  # shellcheck disable=SC2086
  if configure $good; then
    echo "accepted as expected: $good"
  else
    echo "FAIL: refused: $good"
    cat "$scratch/log"
    failures=$((failures + 1))
  fi
done
rm -rf "$scratch"
[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
echo "all cases as expected"
