#!/bin/sh
# release_signing.sh SOURCE SCRATCH SETUP RESPONDER: a release as it is done
# with a hardware key: scripts/release.sh signs with a key made inside a
# SoftHSM2 token, the PIN handed to release.sh through a pipe
# (--sign-password-fd), with a program name and URL and a timestamp from an
# authority run here on the loopback address. The image verifies, with its
# timestamp; the PIN is in no file of the output and in no output; bad
# signing options are refused before anything is built.
source=$1 scratch=$2 setup=$3 responder=$4
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*"; exit 1; }
rm -rf "$scratch"
mkdir -p "$scratch"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY
export no_proxy=127.0.0.1 NO_PROXY=127.0.0.1
tsa=$scratch/tsa
trap 'sh "$here/timestamp_authority.sh" stop "$tsa"' EXIT
authority=$(sh "$here/timestamp_authority.sh" start "$tsa" "$responder") || fail "no timestamp authority"
pin=$(od -An -N6 -tu1 /dev/urandom | tr -d ' \n' | cut -c1-12)
module=$(BOOTSTRAPPER_SIGN_PASSWORD=$pin sh "$here/test_token.sh" "$scratch/token") || fail "no token"
SOFTHSM2_CONF=$scratch/token/softhsm2.conf
export SOFTHSM2_CONF
unset BOOTSTRAPPER_SIGN_PASSWORD
head -c 5000 /dev/urandom >"$scratch/product.7z"

out=$scratch/release
printf '%s' "$pin" | sh "$source/scripts/release.sh" --archive "$scratch/product.7z" --setup "$setup" \
  --route cabinet --version 2.7.1.8 \
  --sign-pkcs11-module "$module" --sign-pkcs11-key "pkcs11:token=kolvex-test;object=signing;type=private" \
  --sign-pkcs11-cert "pkcs11:token=kolvex-test;object=signing;type=cert" --sign-cafile "$scratch/token/ca.pem" \
  --sign-password-fd 0 --sign-timestamp "$authority" --sign-tsa-cafile "$tsa/tsa-ca.pem" \
  --sign-name "Kolvex Installer" --sign-url https://kolvex.example/ --out "$out" >"$scratch/log" 2>&1 ||
  { cat "$scratch/log"; fail "release.sh failed"; }
image=$out/bootstrapper.exe
sh "$source/cmake/verify-signature.sh" "$image" "$scratch/token/ca.pem" "$tsa/tsa-ca.pem" ||
  fail "the released image does not verify"
osslsigncode verify -CAfile "$scratch/token/ca.pem" -TSA-CAfile "$tsa/tsa-ca.pem" -in "$image" >"$scratch/verify.log" 2>&1
for text in "Subject: /CN=Kolvex test token signing" "Text description: Kolvex Installer" \
  "URL description: https://kolvex.example/" "Timestamp Server Signature verification: ok"; do
  grep -qF "$text" "$scratch/verify.log" || { cat "$scratch/verify.log"; fail "no '$text' in what osslsigncode reads"; }
done
grep -qF "signature: 1 certificate table entry; first: revision 2.0, PKCS #7 SignedData" "$out/bootstrapper.txt" ||
  fail "the report shows no signature"
grep -rlF -- "$pin" "$out" "$scratch/log" && fail "the PIN reached the files above"

# Refusals before the build: signing settings handed on without a key (the
# build's own refusals are in configure_refusals.sh), and release.sh's own.
while IFS='|' read -r name text options; do
  # shellcheck disable=SC2086
  sh "$source/scripts/release.sh" --archive "$scratch/product.7z" --setup "$setup" --route cabinet \
    --version 1.0.0.0 $options --out "$scratch/refused" >"$scratch/log" 2>&1 && fail "$name: accepted"
  tr -s ' \n' ' ' <"$scratch/log" | grep -qF -- "$text" || { cat "$scratch/log"; fail "$name: no '$text'"; }
  [ -e "$scratch/refused/bootstrapper.exe" ] && fail "$name: an image was made"
done <<EOF
no key|--sign-timestamp is set but no key is|--sign-timestamp $authority
unknown option|release.sh: unknown option '--sign-keyfile'|--sign-keyfile $scratch/token/cert.pem
password from a descriptor not open|--sign-password-fd 7: no password could be read from descriptor 7|--sign-password-fd 7
EOF
trap - EXIT
sh "$here/timestamp_authority.sh" stop "$tsa"
rm -rf "$scratch"
echo "release.sh: token-held key, PIN through a pipe, timestamped, verified; bad signing settings refused"
