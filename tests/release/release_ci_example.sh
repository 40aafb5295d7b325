#!/bin/bash
# release_ci_example.sh SOURCE SCRATCH SETUP RESPONDER: the CI example
# of docs/releasing.md, taken from it as it is written, run against a SoftHSM2
# token labelled "Release" whose certificate was issued by an intermediate
# (as public CAs issue), and a timestamp authority run here on the loopback
# address. Only what names this machine's things is replaced: the module's
# path, the authority's URL, the system bundle (here the test root and the
# authority's root), and scripts/release.sh by its path in SOURCE. The release
# and the verify both exit 0, the intermediate is in the signature, and the
# JSON says so. Without the chain in the signature the release fails, also
# when the intermediate is in --sign-cafile: no image ships that a verifier
# knowing only the root would reject.
source=$1 scratch=$2 setup=$3 responder=$4
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*"; exit 1; }
rm -rf "$scratch"
mkdir -p "$scratch/job"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY BOOTSTRAPPER_SIGN_PASSWORD
export no_proxy=127.0.0.1 NO_PROXY=127.0.0.1
tsa=$scratch/tsa
trap 'sh "$here/timestamp_authority.sh" stop "$tsa"' EXIT
authority=$(sh "$here/timestamp_authority.sh" start "$tsa" "$responder") || fail "no timestamp authority"
SIGNING_PIN=$(od -An -N6 -tu1 /dev/urandom | tr -d ' \n' | cut -c1-12)
module=$(BOOTSTRAPPER_SIGN_PASSWORD=$SIGNING_PIN sh "$here/test_token.sh" "$scratch/token" Release chain) || fail "no token"
export SOFTHSM2_CONF=$scratch/token/softhsm2.conf SIGNING_PIN VERSION=4.3.2.1 CI_COMMIT_SHA=0123abcd
# The machine's bundle of roots, for this test: the signing root and the
# authority's root, no intermediate.
cat "$scratch/token/ca.pem" "$tsa/tsa-ca.pem" >"$scratch/bundle.pem"
export SSL_CERT_FILE=$scratch/bundle.pem
cd "$scratch/job" || fail "cd"
head -c 9000 /dev/urandom >product.7z
cp "$setup" setup.exe
cp "$scratch/token/chain.pem" intermediates.pem

# The example, as docs/releasing.md holds it.
sed -n '/^    # CI: the PIN is the job/,/^    # keep release\//p' "$source/docs/releasing.md" | sed 's/^    //' >example.txt
grep -q -- "--sign-chain intermediates.pem" example.txt && grep -q -- "--expect-signer-subject" example.txt || { cat example.txt; fail "docs/releasing.md's CI example is not found"; }
sed -e "s|/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so|$module|g" -e "s|http://timestamp.example-ca.com|$authority|g" \
  -e "s|/etc/ssl/certs/ca-certificates.crt|$scratch/bundle.pem|g" -e "s|scripts/release.sh|\"$source/scripts/release.sh\"|g" \
  -e "s|CN=Kolvex Installer Release,O=Kolvex|CN=Kolvex test token signing|g" \
  example.txt >example.sh
bash -e example.sh >log 2>&1 || { cat example.sh log; fail "docs/releasing.md's CI example did not exit with 0"; }
image=release/kolvex-installer-$VERSION.exe
grep -q "release.sh: verify $image: .*signature ok (signer /CN=Kolvex test token signing.*timestamp ok.*: verified$" log ||
  { cat log; fail "the verify of the example says no signature and timestamp verified"; }
for text in '"verdict": "released"' '"exit_code": 0' '"signer": "/CN=Kolvex test token signing"' "\"timestamp_url\": \"$authority\""; do
  grep -qF -- "$text" release/report.json || { cat release/report.json; fail "no '$text' in the JSON report"; }
done
osslsigncode extract-signature -pem -in "$image" -out signature.pem >/dev/null 2>&1 || fail "no signature to extract"
openssl pkcs7 -in signature.pem -print_certs -noout | grep -q "subject=.*CN *= *Kolvex test code-signing intermediate" ||
  { openssl pkcs7 -in signature.pem -print_certs -noout; fail "the intermediate is not in the signature"; }
[ -s release-build.log ] || fail "--log kept no log"
grep -rlF -- "$SIGNING_PIN" release release-build.log log && fail "the PIN reached the files above"

# Without --sign-chain: refused after signing (3), no image; and with the
# intermediate in --sign-cafile instead, the same.
rm -rf release
grep -v -- "--sign-chain intermediates.pem" example.sh | sed '/--verify/,$d' >no-chain.sh
bash no-chain.sh >log 2>&1
code=$?
[ "$code" -eq 3 ] || { cat log; fail "a token signature without its chain: exit $code, not 3"; }
[ ! -e "$image" ] || fail "an image without its chain was written"
grep -q '"verdict": "failed"' release/report.json || { cat release/report.json; fail "no JSON of the failure"; }
cat "$scratch/token/ca.pem" intermediates.pem >ca-and-intermediate.pem
sed "s|--sign-password-fd 0|--sign-password-fd 0 --sign-cafile ca-and-intermediate.pem|" no-chain.sh >in-cafile.sh
bash in-cafile.sh >log 2>&1
code=$?
[ "$code" -eq 3 ] || { cat log; fail "the intermediate in --sign-cafile, not in the signature: exit $code, not 3"; }
[ ! -e "$image" ] || fail "an image without its chain was written (the intermediate in --sign-cafile)"
cd / && rm -rf "$scratch"
echo "the CI example of docs/releasing.md: a token certificate with its chain released and verified with 0; without the chain refused"
