#!/bin/sh
# signed_build.sh SOURCE SCRATCH OUT RESPONDER TOOL: signing with one
# osslsigncode (TOOL: a path, or "stock" for Debian 12's own 2.5, fetched
# by stock_osslsigncode.sh), against a timestamp authority run here on the
# loopback address (RESPONDER is the test's HTTP responder).
#  - A scratch build tree signs its image with a password-protected PEM key,
#    a program name and URL, a fixed signing time and a timestamp (the first
#    authority named is dead, the second answers); the image verifies, with
#    its timestamp, and is copied to OUT (unless OUT is "-") for the tests
#    that run it. A wrong password fails that build and leaves no image; the
#    password reaches no file of the build tree and no output.
#  - Every key kind signs the same image and verifies: a password-protected
#    PKCS#12 file, a key made inside a SoftHSM2 token (its certificate from
#    the token, or from a file).
#  - Every refusal deletes the image and says why in one line: no password,
#    a wrong password or PIN, no timestamp authority answering, a signature
#    that does not verify against the CA file given.
#  - Signing twice with the same fixed time gives the same bytes.
source=$1 scratch=$2 out=$3 responder=$4 tool=$5
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*"; exit 1; }
if [ "$tool" = stock ]; then
  tool=$(sh "$here/stock_osslsigncode.sh" "$scratch.stock")
  status=$?
  [ "$status" -eq 0 ] || { echo "$tool"; exit "$status"; }
fi
case "$tool" in /*) ;; *) tool=$(command -v "$tool") || fail "no osslsigncode" ;; esac
version=$("$tool" --version 2>&1 | head -n 1 | sed 's/,.*//')
echo "with $version ($tool)"
rm -rf "$scratch"
[ "$out" = - ] || rm -f "$out"
mkdir -p "$scratch"
# The authority is on the loopback address: no proxy may stand between.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY
export no_proxy=127.0.0.1 NO_PROXY=127.0.0.1
tsa=$scratch/tsa
trap 'sh "$here/timestamp_authority.sh" stop "$tsa"; sh "$here/timestamp_authority.sh" stop "$scratch/failing"' EXIT
authority=$(sh "$here/timestamp_authority.sh" start "$tsa" "$responder") || fail "no timestamp authority"
failing=$(sh "$here/timestamp_authority.sh" start "$scratch/failing" "$responder" false) || fail "no failing authority"
# Nothing listens on port 1 of the loopback address.
dead=http://127.0.0.1:1/

BOOTSTRAPPER_SIGN_PASSWORD=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
export BOOTSTRAPPER_SIGN_PASSWORD
openssl req -x509 -newkey rsa:2048 -days 2 -subj "/CN=Kolvex test signing" \
  -addext extendedKeyUsage=codeSigning -keyout "$scratch/key.pem" -out "$scratch/cert.pem" \
  -passout env:BOOTSTRAPPER_SIGN_PASSWORD >"$scratch/openssl.log" 2>&1 || { cat "$scratch/openssl.log"; fail "openssl"; }
grep -q "ENCRYPTED PRIVATE KEY" "$scratch/key.pem" || fail "the test key is not password-protected"
openssl pkcs12 -export -in "$scratch/cert.pem" -inkey "$scratch/key.pem" -passin env:BOOTSTRAPPER_SIGN_PASSWORD \
  -passout env:BOOTSTRAPPER_SIGN_PASSWORD -out "$scratch/key.p12" >>"$scratch/openssl.log" 2>&1 ||
  { cat "$scratch/openssl.log"; fail "openssl pkcs12"; }
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Kolvex web" -addext extendedKeyUsage=serverAuth \
  -keyout "$scratch/web-key.pem" -out "$scratch/web.pem" >>"$scratch/openssl.log" 2>&1 || fail "openssl: a web certificate"
module=$(sh "$here/test_token.sh" "$scratch/token") || fail "no token"
SOFTHSM2_CONF=$scratch/token/softhsm2.conf
export SOFTHSM2_CONF
token_key="pkcs11:token=kolvex-test;object=signing;type=private"
token_cert="pkcs11:token=kolvex-test;object=signing;type=cert"

tree=$scratch/tree
image=$tree/bin/bootstrapper.exe
cmake -S "$source" -B "$tree" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$source/cmake/toolchain-i686-w64-mingw32.cmake" \
  -DBOOTSTRAPPER_BUILD_TESTS=OFF -DBOOTSTRAPPER_OSSLSIGNCODE="$tool" \
  -DBOOTSTRAPPER_SIGN_CERT="$scratch/cert.pem" -DBOOTSTRAPPER_SIGN_KEY="$scratch/key.pem" \
  -DBOOTSTRAPPER_SIGN_TIME=1767225600 -DBOOTSTRAPPER_SIGN_TIMESTAMP="$dead;$authority" \
  -DBOOTSTRAPPER_SIGN_TSA_CAFILE="$tsa/tsa-ca.pem" -DBOOTSTRAPPER_SIGN_NAME="Kolvex Installer" \
  -DBOOTSTRAPPER_SIGN_URL="https://kolvex.example/install" >"$scratch/build.log" 2>&1 ||
  { cat "$scratch/build.log"; fail "configure"; }
cmake --build "$tree" --target bootstrapper >>"$scratch/build.log" 2>&1 || { cat "$scratch/build.log"; fail "build"; }
grep -q "timestamp authority $dead did not answer" "$scratch/build.log" || fail "the dead authority was not tried first"
BOOTSTRAPPER_OSSLSIGNCODE=$tool sh "$source/cmake/verify-signature.sh" "$image" "$scratch/cert.pem" "$tsa/tsa-ca.pem" ||
  fail "the signature or its timestamp does not verify"
"$tool" verify -CAfile "$scratch/cert.pem" -TSA-CAfile "$tsa/tsa-ca.pem" -in "$image" >"$scratch/verify.log" 2>&1
for text in "Text description: Kolvex Installer" "URL description: https://kolvex.example/install" \
  "Timestamp Server Signature verification: ok" "Signature verification: ok"; do
  grep -qF "$text" "$scratch/verify.log" || { cat "$scratch/verify.log"; fail "no '$text' in what osslsigncode reads"; }
done
# Without the authority's root the timestamp does not verify.
BOOTSTRAPPER_OSSLSIGNCODE=$tool sh "$source/cmake/verify-signature.sh" "$image" "$scratch/cert.pem" "$scratch/cert.pem" \
  2>/dev/null && fail "the timestamp verified against a certificate that did not issue it"
"$tree/bin/image_inspector" "$image" | grep -qF "signature: 1 certificate table entry; first: revision 2.0, PKCS #7 SignedData" ||
  fail "the inspector does not see one revision 2.0 PKCS #7 entry"
[ "$out" = - ] || cp "$image" "$out"

"$tool" remove-signature -in "$image" -out "$scratch/unsigned.exe" >/dev/null || fail "remove-signature"
unsigned=$scratch/unsigned.exe
sign() {
  cp "$unsigned" "$scratch/image.exe"
  sh "$source/cmake/sign-image.sh" "$scratch/image.exe" --tool "$tool" "$@" >"$scratch/sign.out" 2>"$scratch/sign.err"
}

# Each key kind signs and verifies.
sign --pkcs12 "$scratch/key.p12" --cafile "$scratch/cert.pem" || { cat "$scratch/sign.err"; fail "PKCS#12"; }
sign --pkcs11-module "$module" --pkcs11-key "$token_key" --pkcs11-cert "$token_cert" --cafile "$scratch/token/ca.pem" \
  --timestamp "$authority" --tsa-cafile "$tsa/tsa-ca.pem" || { cat "$scratch/sign.err"; fail "PKCS#11, certificate in the token"; }
BOOTSTRAPPER_OSSLSIGNCODE=$tool sh "$source/cmake/verify-signature.sh" "$scratch/image.exe" "$scratch/token/ca.pem" \
  "$tsa/tsa-ca.pem" >/dev/null || fail "the token-signed image does not verify"
sign --pkcs11-module "$module" --pkcs11-key "$token_key" --cert "$scratch/token/cert.pem" --cafile "$scratch/token/ca.pem" ||
  { cat "$scratch/sign.err"; fail "PKCS#11, certificate from a file"; }
# Signed without a timestamp: a check that asks for one refuses it, as it refuses an unsigned image.
BOOTSTRAPPER_OSSLSIGNCODE=$tool sh "$source/cmake/verify-signature.sh" "$scratch/image.exe" "$scratch/token/ca.pem" \
  "$tsa/tsa-ca.pem" 2>&1 | grep -q "holds no timestamp" || fail "an image without a timestamp passed as timestamped"
BOOTSTRAPPER_OSSLSIGNCODE=$tool sh "$source/cmake/verify-signature.sh" "$unsigned" "$scratch/cert.pem" 2>/dev/null &&
  fail "an unsigned image passed as signed"

# The password in the environment of sign-image.sh is taken out of it before
# python starts: neither the signing program nor the stage that runs
# osslsigncode (the tool's grandparent and parent) started with it.
cat >"$scratch/watched-tool" <<EOT
#!/bin/sh
pid=\$PPID
for ancestor in stage program; do
  { tr '\\0' '\\n' </proc/\$pid/environ; echo; tr '\\0' ' ' </proc/\$pid/cmdline; echo; } >"$scratch/\$ancestor.seen"
  pid=\$(sed 's/.*) //' /proc/\$pid/stat | cut -d' ' -f2)
done
exec "$tool" "\$@"
EOT
chmod +x "$scratch/watched-tool"
sign --cert "$scratch/cert.pem" --key "$scratch/key.pem" --tool "$scratch/watched-tool" ||
  { cat "$scratch/sign.err"; fail "signing through the watched tool"; }
tail -n 1 "$scratch/program.seen" | grep -q "^/usr/bin/python3 $source/cmake/../scripts/release/sign.py " ||
  { cat "$scratch/program.seen"; fail "the signing program was not looked at"; }
grep -lF -- "$BOOTSTRAPPER_SIGN_PASSWORD" "$scratch/stage.seen" "$scratch/program.seen" &&
  fail "the password is in the environment of the processes above"
# Refusals: the case, the password or PIN given (- for none), the text of the
# one line expected, the options.
pem="--cert $scratch/cert.pem --key $scratch/key.pem"
p12="--pkcs12 $scratch/key.p12 --cafile $scratch/cert.pem"
p11="--pkcs11-module $module --pkcs11-key $token_key --cert $scratch/token/cert.pem --cafile $scratch/token/ca.pem"
right=$BOOTSTRAPPER_SIGN_PASSWORD
while IFS='|' read -r name password text options; do
  [ -n "$name" ] || continue
  if [ "$password" = - ]; then password=""; elif [ "$password" = right ]; then password=$right; fi
  # shellcheck disable=SC2086
  (BOOTSTRAPPER_SIGN_PASSWORD=$password && export BOOTSTRAPPER_SIGN_PASSWORD && sign $options) && fail "$name: signed"
  [ -e "$scratch/image.exe" ] && fail "$name: the image was left behind"
  last=$(tail -n 1 "$scratch/sign.err")
  case "$last" in
    "signing failed: "*"$text"*"; the image was deleted: $scratch/image.exe") ;;
    *) cat "$scratch/sign.err"; fail "$name: not the message expected ('$text')" ;;
  esac
  grep -v "^timestamp authority .* did not answer (round [1-3] of 3)" "$scratch/sign.err" | sed '$d' | grep -q . &&
    { cat "$scratch/sign.err"; fail "$name: more than one line of complaint"; }
  grep -q -i "pass phrase\|error:" "$scratch/sign.err" "$scratch/sign.out" && { cat "$scratch/sign.err"; fail "$name: prompts or OpenSSL lines"; }
done <<EOF
PEM key, no password|-|the key $scratch/key.pem needs a password or PIN|$pem
PEM key, wrong password|wrong|does not open the key $scratch/key.pem|$pem
PKCS#12, no password|-|the PKCS#12 file $scratch/key.p12 needs a password or PIN|$p12
PKCS#12, wrong password|wrong|does not open the PKCS#12 file $scratch/key.p12|$p12
token, no PIN|-|the PKCS#11 key $token_key needs a password or PIN|$p11
token, wrong PIN|wrong|does not open the PKCS#11 key $token_key|$p11
dead authority|right|no timestamp authority answered: $dead|$pem --timestamp $dead
failing authority|right|no timestamp authority answered: $failing|$pem --timestamp $failing
wrong CA|right|does not verify against $scratch/token/ca.pem|$pem --cafile $scratch/token/ca.pem
not for code signing|right|limits its extended key usage to others than codeSigning, so the chain may not sign code; no timestamp was asked for|--cert $scratch/web.pem --key $scratch/web-key.pem --cafile $scratch/web.pem --timestamp $dead
wrong TSA CA|right|the timestamp of $scratch/image.exe does not verify against $scratch/token/ca.pem|$pem --timestamp $authority --tsa-cafile $scratch/token/ca.pem
EOF

# A certificate as public CAs deliver it: the leaf and its intermediate in
# the --cert file, the root only in the system's bundle ($SSL_CERT_FILE). The
# check after signing takes the bundle, not the file, as its trust anchor.
chain=$scratch/chain
mkdir -p "$chain"
printf '%s\n' "basicConstraints = critical, CA:TRUE" "keyUsage = critical, keyCertSign" >"$chain/ca.cnf"
printf '%s\n' "basicConstraints = CA:FALSE" "keyUsage = critical, digitalSignature" "extendedKeyUsage = codeSigning" >"$chain/leaf.cnf"
openssl req -x509 -newkey rsa:2048 -nodes -days 3 -subj "/CN=Kolvex test public root" -addext "basicConstraints=critical,CA:TRUE" \
  -keyout "$chain/root.key" -out "$chain/root.pem" >/dev/null 2>&1 &&
  openssl req -new -newkey rsa:2048 -nodes -subj "/CN=Kolvex test intermediate" -keyout "$chain/mid.key" -out "$chain/mid.csr" >/dev/null 2>&1 &&
  openssl x509 -req -in "$chain/mid.csr" -CA "$chain/root.pem" -CAkey "$chain/root.key" -CAcreateserial -days 2 \
    -extfile "$chain/ca.cnf" -out "$chain/mid.pem" >/dev/null 2>&1 &&
  openssl req -new -newkey rsa:2048 -nodes -subj "/CN=Kolvex test leaf" -keyout "$chain/leaf.key" -out "$chain/leaf.csr" >/dev/null 2>&1 &&
  openssl x509 -req -in "$chain/leaf.csr" -CA "$chain/mid.pem" -CAkey "$chain/mid.key" -CAcreateserial -days 2 \
    -extfile "$chain/leaf.cnf" -out "$chain/leaf.pem" >/dev/null 2>&1 || fail "openssl: the chain"
cat "$chain/leaf.pem" "$chain/mid.pem" >"$chain/delivered.pem"
(SSL_CERT_FILE=$chain/root.pem && export SSL_CERT_FILE && sign --cert "$chain/delivered.pem" --key "$chain/leaf.key") ||
  { cat "$scratch/sign.err"; fail "a leaf and its intermediate, the root in the system's bundle"; }
grep -q "signed and signature verified against $chain/root.pem, signer /CN=Kolvex test leaf" "$scratch/sign.out" ||
  { cat "$scratch/sign.out"; fail "not checked against the bundle"; }
(SSL_CERT_FILE=$scratch/cert.pem && export SSL_CERT_FILE && sign --cert "$chain/delivered.pem" --key "$chain/leaf.key") &&
  fail "signed although no root of the chain was at hand"
grep -q "no BOOTSTRAPPER_SIGN_CAFILE was given, so the check used $scratch/cert.pem: name the root" "$scratch/sign.err" ||
  { cat "$scratch/sign.err"; fail "no hint at the CA file"; }

# Signing twice with the same fixed time gives the same bytes.
sign --cert "$scratch/cert.pem" --key "$scratch/key.pem" --time 1767225600 || fail "signing with a fixed time"
mv "$scratch/image.exe" "$scratch/first.exe"
sign --cert "$scratch/cert.pem" --key "$scratch/key.pem" --time 1767225600 || fail "signing again with a fixed time"
cmp "$scratch/first.exe" "$scratch/image.exe" || fail "signing again with the same time gave other bytes"

# A wrong password fails the build and leaves no image behind.
rm -f "$image"
BOOTSTRAPPER_SIGN_PASSWORD=wrong-password cmake --build "$tree" --target bootstrapper >>"$scratch/build.log" 2>&1 &&
  fail "the build succeeded with a wrong password"
[ -e "$image" ] && fail "a failed signing left an image"
grep -q "signing failed: the password or PIN in BOOTSTRAPPER_SIGN_PASSWORD does not open the key" "$scratch/build.log" ||
  fail "no signing message"

# The password is in no file of the build tree and in no output of the build.
grep -rlF -- "$right" "$tree" "$scratch/build.log" "$scratch/sign.out" "$scratch/sign.err" &&
  fail "the password reached the files above"
trap - EXIT
sh "$here/timestamp_authority.sh" stop "$tsa"
sh "$here/timestamp_authority.sh" stop "$scratch/failing"
rm -rf "$scratch"
echo "signed and verified with $version: key file, PKCS#12, token; timestamped; refusals in one line"
