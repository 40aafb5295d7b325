#!/bin/sh
# test_token.sh DIR [LABEL [chain]]: makes a throwaway SoftHSM2 token in DIR
# for the signing tests and prints the PKCS#11 module's path. The signing key pair is made
# inside the token, as a hardware key would be, and never leaves it; a
# throwaway CA (DIR/ca.pem, what a verifier is given) issues its code-signing
# certificate, which goes into the token and into DIR/cert.pem. The token's
# user PIN is $BOOTSTRAPPER_SIGN_PASSWORD. Use the token with
# SOFTHSM2_CONF=DIR/softhsm2.conf; its label is LABEL ("kolvex-test" when
# none is given), the key's and the certificate's "signing". With "chain" the
# root issues an intermediate (DIR/chain.pem), which issues the certificate,
# as public CAs do; the token holds the certificate alone.
dir=$1 label=${2:-kolvex-test} chain=${3-}
fail() { echo "test_token.sh: $*" >&2; exit 1; }
[ -n "$BOOTSTRAPPER_SIGN_PASSWORD" ] || fail "no PIN in BOOTSTRAPPER_SIGN_PASSWORD"
module=""
for candidate in /usr/lib/softhsm/libsofthsm2.so /usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so; do
  [ -f "$candidate" ] && module=$candidate && break
done
[ -n "$module" ] || fail "no SoftHSM2 module: install softhsm2 (scripts/install-deps.sh)"
command -v pkcs11-tool >/dev/null || fail "no pkcs11-tool: install opensc (scripts/install-deps.sh)"
rm -rf "$dir"
mkdir -p "$dir/tokens"
printf '%s\n' "directories.tokendir = $dir/tokens" "objectstore.backend = file" "log.level = ERROR" >"$dir/softhsm2.conf"
SOFTHSM2_CONF=$dir/softhsm2.conf
export SOFTHSM2_CONF
log=$dir/token.log
# The PINs of a throwaway token are handed to its set-up tools as arguments.
softhsm2-util --init-token --free --label "$label" --so-pin "so-$BOOTSTRAPPER_SIGN_PASSWORD" \
  --pin "$BOOTSTRAPPER_SIGN_PASSWORD" >"$log" 2>&1 || fail "softhsm2-util: $(cat "$log")"
pkcs11-tool --module "$module" --token-label "$label" --login --pin "$BOOTSTRAPPER_SIGN_PASSWORD" \
  --keypairgen --key-type rsa:2048 --id 4b56 --label signing >>"$log" 2>&1 || fail "key generation: $(cat "$log")"
pkcs11-tool --module "$module" --token-label "$label" --read-object --type pubkey --id 4b56 \
  -o "$dir/public.der" >>"$log" 2>&1 || fail "reading the public key: $(cat "$log")"
openssl pkey -pubin -inform DER -in "$dir/public.der" -out "$dir/public.pem" >>"$log" 2>&1 || fail "openssl: $(cat "$log")"
openssl req -x509 -newkey rsa:2048 -nodes -days 3 -subj "/CN=Kolvex test code-signing root" \
  -keyout "$dir/ca.key" -out "$dir/ca.pem" >>"$log" 2>&1 || fail "openssl: $(cat "$log")"
printf '%s\n' "basicConstraints = CA:FALSE" "keyUsage = critical, digitalSignature" \
  "extendedKeyUsage = codeSigning" >"$dir/cert.cnf"
issuer=$dir/ca
if [ "$chain" = chain ]; then
  printf '%s\n' "basicConstraints = critical, CA:TRUE, pathlen:0" "keyUsage = critical, keyCertSign, cRLSign" \
    >"$dir/intermediate.cnf"
  openssl req -new -newkey rsa:2048 -nodes -subj "/CN=Kolvex test code-signing intermediate" \
    -keyout "$dir/chain.key" -out "$dir/chain.csr" >>"$log" 2>&1 &&
    openssl x509 -req -in "$dir/chain.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -days 3 \
      -extfile "$dir/intermediate.cnf" -out "$dir/chain.pem" >>"$log" 2>&1 || fail "openssl: $(cat "$log")"
  issuer=$dir/chain
fi
openssl x509 -new -subj "/CN=Kolvex test token signing" -force_pubkey "$dir/public.pem" -CA "$issuer.pem" \
  -CAkey "$issuer.key" -days 2 -extfile "$dir/cert.cnf" -out "$dir/cert.pem" >>"$log" 2>&1 || fail "openssl: $(cat "$log")"
openssl x509 -in "$dir/cert.pem" -outform DER -out "$dir/cert.der" >>"$log" 2>&1 || fail "openssl: $(cat "$log")"
pkcs11-tool --module "$module" --token-label "$label" --login --pin "$BOOTSTRAPPER_SIGN_PASSWORD" \
  --write-object "$dir/cert.der" --type cert --id 4b56 --label signing >>"$log" 2>&1 || fail "storing the certificate: $(cat "$log")"
# The private key stays in the token: the token marks it sensitive and never extractable.
pkcs11-tool --module "$module" --token-label "$label" --login --pin "$BOOTSTRAPPER_SIGN_PASSWORD" \
  --list-objects --type privkey >"$dir/objects.txt" 2>>"$log" || fail "listing the key: $(cat "$log")"
grep -q "Access: *sensitive, always sensitive, never extractable" "$dir/objects.txt" ||
  fail "the private key can leave the token: $(cat "$dir/objects.txt")"
rm -f "$dir/ca.key" "$dir/chain.key"
echo "$module"
