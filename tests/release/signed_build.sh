#!/bin/sh
# signed_build.sh SOURCE SCRATCH OUT: builds a signed image in a scratch tree
# with a throwaway certificate and a password-protected key made here, checks
# its signature, and copies it to OUT for the tests that run it. Also checks
# that the password reaches no file of the build tree, that a wrong password
# fails the build without leaving an image, and that signing with a fixed
# time gives the same bytes again.
source=$1 scratch=$2 out=$3
fail() { echo "FAIL: $*"; exit 1; }
rm -rf "$scratch" "$out"
mkdir -p "$scratch"
BOOTSTRAPPER_SIGN_PASSWORD=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
export BOOTSTRAPPER_SIGN_PASSWORD
openssl req -x509 -newkey rsa:2048 -days 2 -subj "/CN=Kolvex test signing" \
  -addext extendedKeyUsage=codeSigning -keyout "$scratch/key.pem" -out "$scratch/cert.pem" \
  -passout env:BOOTSTRAPPER_SIGN_PASSWORD >"$scratch/openssl.log" 2>&1 || { cat "$scratch/openssl.log"; fail "openssl"; }
grep -q "ENCRYPTED PRIVATE KEY" "$scratch/key.pem" || fail "the test key is not password-protected"

tree=$scratch/tree
image=$tree/bin/bootstrapper.exe
cmake -S "$source" -B "$tree" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$source/cmake/toolchain-i686-w64-mingw32.cmake" \
  -DBOOTSTRAPPER_BUILD_TESTS=OFF -DBOOTSTRAPPER_SIGN_CERT="$scratch/cert.pem" -DBOOTSTRAPPER_SIGN_KEY="$scratch/key.pem" \
  -DBOOTSTRAPPER_SIGN_TIME=1767225600 >"$scratch/build.log" 2>&1 || { cat "$scratch/build.log"; fail "configure"; }
cmake --build "$tree" --target bootstrapper >>"$scratch/build.log" 2>&1 || { cat "$scratch/build.log"; fail "build"; }
osslsigncode verify -CAfile "$scratch/cert.pem" -in "$image" >"$scratch/verify.log" 2>&1 ||
  { cat "$scratch/verify.log"; fail "the signature does not verify"; }
grep -q "Signature verification: ok" "$scratch/verify.log" || { cat "$scratch/verify.log"; fail "no verification ok"; }
"$tree/bin/image_inspector" "$image" | grep -qF "signature: 1 certificate table entry; first: revision 2.0, PKCS #7 SignedData" ||
  fail "the inspector does not see one revision 2.0 PKCS #7 entry"
cp "$image" "$out"

# Signing again with the same fixed time gives the same bytes.
osslsigncode remove-signature -in "$image" -out "$scratch/unsigned.exe" >/dev/null || fail "remove-signature"
sh "$source/cmake/sign-image.sh" "$scratch/unsigned.exe" "$scratch/cert.pem" "$scratch/key.pem" "$scratch/cert.pem" \
  1767225600 >/dev/null || fail "signing again"
cmp "$scratch/unsigned.exe" "$image" || fail "signing again with the same time gave other bytes"

# A wrong password fails the build and leaves no image behind.
rm -f "$image"
BOOTSTRAPPER_SIGN_PASSWORD=wrong-password cmake --build "$tree" --target bootstrapper >>"$scratch/build.log" 2>&1 &&
  fail "the build succeeded with a wrong password"
[ -e "$image" ] && fail "a failed signing left an image"
grep -q "signing failed" "$scratch/build.log" || fail "no signing message"

# The password is in no file of the build tree and in no output of the build.
grep -rlF -- "$BOOTSTRAPPER_SIGN_PASSWORD" "$tree" "$scratch/build.log" && fail "the password reached the files above"
rm -rf "$scratch"
echo "signed, verified, reproducible with a fixed time: $out"
