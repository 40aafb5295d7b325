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
pki=$scratch
. "$here/test_pki.sh"
pki_authority "$responder"
pin=$(od -An -N6 -tu1 /dev/urandom | tr -d ' \n' | cut -c1-12)
module=$(BOOTSTRAPPER_SIGN_PASSWORD=$pin sh "$here/test_token.sh" "$scratch/token") || fail "no token"
SOFTHSM2_CONF=$scratch/token/softhsm2.conf
export SOFTHSM2_CONF
unset BOOTSTRAPPER_SIGN_PASSWORD
head -c 5000 /dev/urandom >"$scratch/product.7z"

# What the build's processes see: every compiler and linker is started
# through a launcher that keeps its environment, its command line and its
# parent's; osslsigncode through a stand-in that keeps its own, then runs
# it; and every process of the release is looked at while it runs.
dumps=$scratch/environments
mkdir -p "$dumps"
cat >"$scratch/keep-environment" <<EOT
#!/bin/sh
{ tr '\\0' '\\n' </proc/\$\$/environ; tr '\\0' ' ' </proc/\$\$/cmdline; echo; tr '\\0' '\\n' </proc/\$PPID/environ
  tr '\\0' ' ' </proc/\$PPID/cmdline; } >"$dumps/\$(basename "\$1").\$\$" 2>/dev/null
exec "\$@"
EOT
chmod +x "$scratch/keep-environment"
printf '%s\n' '#!/bin/sh' "\"$scratch/keep-environment\" osslsigncode \"\$@\"" >"$scratch/osslsigncode"
chmod +x "$scratch/osslsigncode"
watch_processes() {  # MARK: while the release runs, copies each of its processes' environment
  while [ ! -e "$scratch/release-done" ]; do
    for environment in $(grep -lsz -x -- "RELEASE_TEST_MARK=$1" /proc/[0-9]*/environ); do
      pid=${environment#/proc/}
      # A process that ended meanwhile is left out: whose it was cannot be told.
      command=$({ tr '\0' ' ' <"/proc/${pid%/environ}/cmdline"; } 2>/dev/null)
      [ -n "$command" ] || continue
      { tr '\0' '\n' <"$environment"; echo; echo "$command"; } 2>/dev/null >"$dumps/seen.${pid%/environ}"
    done
  done
}
# release PIN-ROUTE: a signed release with the PIN through a pipe (fd) or in
# the environment (env).
release() {
  route=$1
  rm -f "$scratch/release-done"
  watch_processes "$$-$route" &
  watcher=$!
  if [ "$route" = fd ]; then set -- --sign-password-fd 0; else set --; fi
  printf '%s' "$pin" | RELEASE_TEST_MARK="$$-$route" CMAKE_C_COMPILER_LAUNCHER=$scratch/keep-environment \
    CMAKE_CXX_COMPILER_LAUNCHER=$scratch/keep-environment CMAKE_CXX_LINKER_LAUNCHER=$scratch/keep-environment \
    sh "$source/scripts/release.sh" --archive "$scratch/product.7z" --setup "$setup" \
    --route cabinet --version 2.7.1.8 --sign-tool "$scratch/osslsigncode" \
    --sign-pkcs11-module "$module" --sign-pkcs11-key "pkcs11:token=kolvex-test;object=signing;type=private" \
    --sign-pkcs11-cert "pkcs11:token=kolvex-test;object=signing;type=cert" --sign-cafile "$scratch/token/ca.pem" \
    --sign-timestamp http://127.0.0.1:1/ --sign-timestamp "$authority" --sign-tsa-cafile "$tsa/tsa-ca.pem" "$@" \
    --sign-name "Kolvex Installer" --sign-url https://kolvex.example/ --report-json "$scratch/report.json" \
    --out "$out/" >"$scratch/log" 2>&1
  status=$?
  : >"$scratch/release-done"
  wait "$watcher"
  [ "$status" -eq 0 ] || { cat "$scratch/log"; fail "release.sh failed ($route)"; }
  # The authority that did not answer is said, although the next one stamped;
  # the one that stamped is named with its time.
  grep -q "^release.sh: warning: timestamp authority http://127.0.0.1:1/ did not answer (round 1 of 3)" "$scratch/log" ||
    { cat "$scratch/log"; fail "the dead authority is not said"; }
  grep -q "^release.sh: signed by /CN=Kolvex test token signing; timestamp .* GMT from $authority$" "$scratch/log" ||
    { cat "$scratch/log"; fail "no progress line naming the signer and the authority"; }
  grep -qx "release timestamp authority: $authority" "$out/bootstrapper.txt" || fail "the report does not name the authority"
  # The inspector reads the timestamp itself and names the authority's own
  # certificate, whichever osslsigncode stamped; the signer to pin is given
  # by its fingerprint and subject.
  stamper="/CN=Kolvex test timestamp authority"
  fingerprint=$(openssl x509 -in "$scratch/token/cert.pem" -noout -fingerprint -sha256 | sed 's/.*=//; s/://g' |
    tr 'A-F' 'a-f')
  grep -qx "release signer sha256 (--expect-signer): $fingerprint" "$out/bootstrapper.txt" &&
    grep -qx "release signer subject (--expect-signer-subject): CN=Kolvex test token signing" "$out/bootstrapper.txt" ||
    { cat "$out/bootstrapper.txt"; fail "the report does not give the signer to pin"; }
  for text in '"signer": "/CN=Kolvex test token signing"' "\"timestamp_url\": \"$authority\"" \
    "\"signer_sha256\": \"$fingerprint\"" '"signer_subject_rfc2253": "CN=Kolvex test token signing"' \
    "\"timestamp_authority\": \"$stamper\"" '"timestamp": {"verdict": "ok"'; do
    grep -qF -- "$text" "$scratch/report.json" || { cat "$scratch/report.json"; fail "no '$text' in the JSON report"; }
  done
  for kind in osslsigncode "*-g++*" seen; do
    # shellcheck disable=SC2086
    ls "$dumps"/$kind.* >/dev/null 2>&1 || fail "no environment of $kind kept ($route)"
  done
  # In the environment route, the launcher was started with the PIN in its
  # environment, by the caller (/proc shows the environment a process started
  # with), until it becomes the program: the program, and every other
  # process of the release, must be without it.
  [ "$route" = fd ] || grep -lx -- "/usr/bin/python3 $source/scripts/release/__main__.py .*" "$dumps"/seen.* >/dev/null ||
    fail "the release's program was not looked at ($route)"
  for dump in $(grep -lF -- "$pin" "$dumps"/*); do
    [ "$route" = env ] && tail -n 1 "$dump" | grep -q -E "^(sh|bash) $source/scripts/release.sh " && continue
    tail -n 1 "$dump"
    fail "the PIN is in the environment or command line of the process above ($route)"
  done
  echo "PIN given by $route: in none of $(ls "$dumps" | wc -l) environments and command lines of the build"
  rm -f "$dumps"/*
}
out=$scratch/release
BOOTSTRAPPER_SIGN_PASSWORD=$pin && export BOOTSTRAPPER_SIGN_PASSWORD && release env
unset BOOTSTRAPPER_SIGN_PASSWORD
release fd
image=$out/bootstrapper.exe
sh "$source/cmake/verify-signature.sh" "$image" "$scratch/token/ca.pem" "$tsa/tsa-ca.pem" ||
  fail "the released image does not verify"
osslsigncode verify -CAfile "$scratch/token/ca.pem" -TSA-CAfile "$tsa/tsa-ca.pem" -in "$image" >"$scratch/verify.log" 2>&1
for text in "Subject: /CN=Kolvex test token signing" "Text description: Kolvex Installer" \
  "URL description: https://kolvex.example/" "Timestamp Server Signature verification: ok"; do
  grep -qF "$text" "$scratch/verify.log" || { cat "$scratch/verify.log"; fail "no '$text' in what osslsigncode reads"; }
done
# Without --sign-tsa-cafile, --verify checks the timestamp against the
# signature's roots, as Windows keeps one store: verified when they hold the
# authority's, and said to be unverified, not asked for, when they do not.
cat "$scratch/token/ca.pem" "$tsa/tsa-ca.pem" >"$scratch/one-store.pem"
for store in one-store token/ca; do
  sh "$source/scripts/release.sh" --verify "$image" --expect-signer "$fingerprint" --sign-cafile "$scratch/$store.pem" \
    >"$scratch/verify.log" 2>&1 || { cat "$scratch/verify.log"; fail "verify against $store.pem"; }
  said="timestamp ok (.* GMT by /CN=Kolvex test timestamp authority, against $scratch/one-store.pem)"
  [ "$store" = one-store ] || said="timestamp none (not verified against $scratch/token/ca.pem, and not asked for"
  tail -n 1 "$scratch/verify.log" | grep -q "; $said" || { cat "$scratch/verify.log"; fail "the timestamp against $store.pem"; }
done
grep -qF "signature: 1 certificate table entry; first: revision 2.0, PKCS #7 SignedData" "$out/bootstrapper.txt" ||
  fail "the report shows no signature"
grep -rlF -- "$pin" "$out" "$scratch/log" && fail "the PIN reached the files above"

# Certificates that cannot sign: one that expired (issued by a throwaway CA
# with dates in the past), one for web servers only; a PKCS#12 file.
ca=$scratch/old-ca
mkdir -p "$ca"
: >"$ca/index.txt"
echo 01 >"$ca/serial"
printf '%s\n' "[ca]" "default_ca = old" "[old]" "database = $ca/index.txt" "serial = $ca/serial" "new_certs_dir = $ca" \
  "default_md = sha256" "policy = any" "unique_subject = no" "[any]" "commonName = supplied" >"$ca/ca.cnf"
echo "extendedKeyUsage = codeSigning" >"$ca/ext.cnf"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Kolvex old root" -keyout "$ca/key.pem" -out "$ca/cert.pem" \
  >/dev/null 2>&1 && openssl req -new -newkey rsa:2048 -nodes -subj "/CN=Kolvex expired" -keyout "$scratch/expired-key.pem" \
  -out "$ca/expired.csr" >/dev/null 2>&1 && openssl ca -batch -config "$ca/ca.cnf" -cert "$ca/cert.pem" -keyfile "$ca/key.pem" \
  -in "$ca/expired.csr" -out "$scratch/expired.pem" -startdate 20200101000000Z -enddate 20200102000000Z \
  -extfile "$ca/ext.cnf" >/dev/null 2>&1 || fail "openssl ca"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Kolvex web" -addext extendedKeyUsage=serverAuth \
  -keyout "$scratch/web-key.pem" -out "$scratch/web.pem" >/dev/null 2>&1 &&
  openssl pkcs12 -export -in "$scratch/web.pem" -inkey "$scratch/web-key.pem" -passout pass:right \
    -out "$scratch/web.p12" >/dev/null 2>&1 || fail "openssl"
export BOOTSTRAPPER_SIGN_PASSWORD=wrong
# Refusals before the build: signing settings handed on without a key (the
# build's own refusals are in configure_refusals.sh), and release.sh's own.
while IFS='|' read -r name text options; do
  # shellcheck disable=SC2086
  echo wrong | sh "$source/scripts/release.sh" --archive "$scratch/product.7z" --setup "$setup" --route cabinet \
    --version 1.0.0.0 $options --out "$scratch/refused/" >"$scratch/log" 2>&1
  code=$?
  # A refusal before the build exits with 2; a signing that fails, with 3.
  expected=2
  [ "$name" = "wrong PIN" ] && expected=3
  [ "$code" -eq "$expected" ] || { cat "$scratch/log"; fail "$name: exit $code, not $expected"; }
  tail -n 1 "$scratch/log" | grep -qF -- "$text" || { cat "$scratch/log"; fail "$name: the last line says no '$text'"; }
  [ -e "$scratch/refused/bootstrapper.exe" ] && fail "$name: an image was made"
done <<EOF
no key|--sign-timestamp is set but no key is|--sign-timestamp $authority
expired|--sign-cert $scratch/expired.pem: the certificate 'CN = Kolvex expired' expired on Jan  2 00:00:00 2020 GMT|--sign-cert $scratch/expired.pem --sign-key $scratch/expired-key.pem
not for code signing|--sign-cert $scratch/web.pem: the certificate 'CN = Kolvex web' is not for code signing: its extended key usage is 'TLS Web Server Authentication'|--sign-cert $scratch/web.pem --sign-key $scratch/web-key.pem
wrong PKCS#12 password|the password or PIN in the environment variable BOOTSTRAPPER_SIGN_PASSWORD does not open the PKCS#12 file $scratch/web.p12|--sign-pkcs12 $scratch/web.p12
wrong PIN|signing failed: the password or PIN read from --sign-password-fd 0 does not open the PKCS#11 key pkcs11:token=kolvex-test;object=signing;type=private; no image was written|--sign-pkcs11-module $module --sign-pkcs11-key pkcs11:token=kolvex-test;object=signing;type=private --sign-cert $scratch/token/cert.pem --sign-cafile $scratch/token/ca.pem --sign-password-fd 0
unknown option|release.sh: unknown option '--sign-keyfile'|--sign-keyfile $scratch/token/cert.pem
password from a descriptor not open|--sign-password-fd 7: no password could be read from descriptor 7|--sign-password-fd 7
EOF
unset BOOTSTRAPPER_SIGN_PASSWORD
pki_authority_stop
rm -rf "$scratch"
echo "release.sh: token-held key, PIN through a pipe, timestamped, verified; bad signing settings refused"
