#!/bin/sh
# release_signing_policy.sh SOURCE SCRATCH SETUP: a release refuses to sign
# what --verify would refuse, by the inspector's check after signing: an
# RSA-1024 leaf, a leaf its CA signed with MD5 (release.sh signs with
# SHA-256 and takes no digest, so MD5 can come only through the chain), and a
# code-signing leaf under an intermediate limited to serverAuth (given with
# --sign-chain). Each exits with 3, naming the rule in its last line, and
# leaves nothing in --out; with an authority named, the refusal comes before
# any authority is asked. An inspector that a signal kills during the check
# after signing, or during the check of the built image, is named as the cause.
source=$1 scratch=$2 setup=$3
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*"; exit 1; }
rm -rf "$scratch"
mkdir -p "$scratch/tmp"
# The release's temporary tree is found in here by the hook below.
TMPDIR=$scratch/tmp
export TMPDIR
pki=$scratch
. "$here/test_pki.sh"
leaf="basicConstraints = CA:FALSE; keyUsage = critical, digitalSignature; extendedKeyUsage = codeSigning"
ca="basicConstraints = critical, CA:TRUE; keyUsage = critical, keyCertSign"
pki_root root
pki_issue inter root "$ca"
pki_issue good inter "$leaf"
pki_issue rsa1024 inter "$leaf" 1024
pki_issue md5-signed inter "$leaf" 2048 md5
pki_issue tls-inter root "$ca; extendedKeyUsage = serverAuth"
pki_issue under-tls tls-inter "$leaf"
for who in good rsa1024 md5-signed; do cat "$pki/$who.pem" "$pki/inter.pem" >"$pki/$who-chain.pem"; done
head -c 5000 /dev/urandom >"$scratch/product.7z"

# At the signing, the hook puts in the place of the tree's inspector one that
# the kernel kills, as its OOM killer would: at once (hook), or once the
# check after signing has run the real one (hook-later), in the check of the
# built image.
cat >"$scratch/hook" <<EOT
#!/bin/sh
[ "\$1" = signing ] || exit 0
for inspector in "\$TMPDIR"/bootstrapper-release.*/tree/bin/image_inspector; do
  cp "\$inspector" "$scratch/real-inspector"
  printf '%s\\n' '#!/bin/sh' '[ -n "\$LATER" ] && [ ! -e "$scratch/ran" ] && : >"$scratch/ran" &&
    exec "$scratch/real-inspector" "\$@"' 'kill -KILL \$\$' >"\$inspector"
done
EOT
chmod +x "$scratch/hook"

# name|hook|the cause in the last line|signing options
while IFS='|' read -r name hook text options; do
  [ -n "$name" ] || continue
  out=$scratch/out-$(echo "$name" | tr -c 'a-z0-9\n' -)
  later=""
  [ "$hook" = hook-later ] && later=yes
  case "$hook" in hook*) hook=$scratch/hook ;; *) hook="" ;; esac
  rm -f "$scratch/ran"
  # shellcheck disable=SC2086 # $options holds options
  LATER=$later BOOTSTRAPPER_RELEASE_TEST_HOOK=$hook sh "$source/scripts/release.sh" --archive "$scratch/product.7z" \
    --setup "$setup" --route cabinet --version 1.2.3.4 --key SourceRevision=policy $options \
    --sign-cafile "$pki/root.pem" --out "$out/" >"$scratch/log" 2>&1
  code=$?
  [ "$code" -eq 3 ] || { cat "$scratch/log"; fail "$name: exit $code, not 3"; }
  last=$(tail -n 1 "$scratch/log")
  if [ -n "$later" ]; then
    [ "$last" = "release.sh: the built image was not checked: $text; no image was written" ] ||
      { cat "$scratch/log"; fail "$name: the last line does not name '$text'"; }
  else
    case "$last" in
      "release.sh: signing failed: signature not verified: "*"$text"*"; no image was written") ;;
      *) cat "$scratch/log"; fail "$name: the last line does not name '$text'" ;;
    esac
  fi
  grep -q "did not answer" "$scratch/log" && { cat "$scratch/log"; fail "$name: an authority was asked"; }
  [ -z "$(ls -A "$out" 2>/dev/null)" ] || { ls -la "$out"; fail "$name: --out holds the above"; }
  # A failed release keeps its build's log in TMPDIR, and nothing else.
  rm -f "$TMPDIR"/bootstrapper-release-log.*
  [ -z "$(ls -A "$TMPDIR")" ] || { ls -la "$TMPDIR"; fail "$name: the release left the above in TMPDIR"; }
  echo "refused: $name"
done <<EOF
an RSA-1024 leaf|-|the signer's certificate /CN=Kolvex test rsa1024/O=Kolvex, Test has an RSA key of 1024 bits, which Windows refuses|--sign-cert $pki/rsa1024-chain.pem --sign-key $pki/rsa1024.key
an RSA-1024 leaf, an authority named|-|has an RSA key of 1024 bits, which Windows refuses (under 2048); no timestamp was asked for|--sign-cert $pki/rsa1024-chain.pem --sign-key $pki/rsa1024.key --sign-timestamp http://127.0.0.1:1/
a leaf signed with MD5|-|the signer's certificate /CN=Kolvex test md5-signed/O=Kolvex, Test's signature uses MD5, which Windows refuses|--sign-cert $pki/md5-signed-chain.pem --sign-key $pki/md5-signed.key
a leaf under a serverAuth intermediate|-|the certificate /CN=Kolvex test tls-inter/O=Kolvex, Test limits its extended key usage to others than codeSigning|--sign-cert $pki/under-tls.pem --sign-key $pki/under-tls.key --sign-chain $pki/tls-inter.pem
a killed inspector|hook|the image inspector was killed by signal 9 (SIGKILL)|--sign-cert $pki/good-chain.pem --sign-key $pki/good.key
a killed inspector, in the check of the built image|hook-later|the image inspector was killed by signal 9 (SIGKILL)|--sign-cert $pki/good-chain.pem --sign-key $pki/good.key
EOF
# The same release with the sound chain signs and writes its image.
sh "$source/scripts/release.sh" --archive "$scratch/product.7z" --setup "$setup" --route cabinet --version 1.2.3.4 \
  --key SourceRevision=policy --sign-cert "$pki/good-chain.pem" --sign-key "$pki/good.key" \
  --sign-cafile "$pki/root.pem" --out "$scratch/out-good/" >"$scratch/log" 2>&1 || { cat "$scratch/log"; fail "the sound chain"; }
[ -f "$scratch/out-good/bootstrapper.exe" ] || fail "the sound chain wrote no image"
rm -rf "$scratch"
echo "release.sh: what verify refuses is refused at the signing, naming the rule"
