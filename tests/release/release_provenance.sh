#!/bin/sh
# release_provenance.sh SOURCE SCRATCH SETUP: every release writes its
# provenance record beside the image, and --verify checks it. An unsigned
# release's record has no signature and verify says so; two releases of the
# same inputs give the same statement apart from the times and the
# invocation id; a release signed with a key inside a SoftHSM2 token gives a
# record that verify accepts against the image's own signer, and that openssl
# alone verifies by DSSE's definition; one changed byte of it, another
# release's record beside the image, or no record under --require-provenance
# fails.
source=$1 scratch=$2 setup=$3
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*"; exit 1; }
python=/usr/bin/python3
rm -rf "$scratch"
mkdir -p "$scratch"
head -c 5000 /dev/urandom >"$scratch/product.7z"
archive_sha=$(sha256sum <"$scratch/product.7z" | cut -d' ' -f1)
setup_sha=$(sha256sum <"$setup" | cut -d' ' -f1)

# release OUT VERSION [OPTION...]: a release of the test inputs.
release() {
  out=$1 version=$2
  shift 2
  sh "$source/scripts/release.sh" --archive "$scratch/product.7z" --setup "$setup" --route cabinet \
    --version "$version" --key SourceRevision=provenance-test "$@" --out "$out/" >"$scratch/log" 2>&1 ||
    { cat "$scratch/log"; fail "the release into $out failed"; }
  [ -f "$out/bootstrapper.intoto.jsonl" ] || { ls -a "$out"; fail "no provenance record beside the image in $out"; }
}
# field RECORD EXPRESSION: a value of the record, e being its envelope and s its statement.
field() {
  "$python" -c 'import base64, json, sys
e = json.loads(open(sys.argv[1], "rb").read()); s = json.loads(base64.b64decode(e["payload"]))
print(json.dumps(eval(sys.argv[2]), sort_keys=True))' "$1" "$2"
}
# verify IMAGE EXPECTED-EXIT OPTION...: a verify with the JSON report in $scratch/verify.json.
verify() {
  image=$1 expected=$2
  shift 2
  sh "$source/scripts/release.sh" --verify "$image" --archive "$scratch/product.7z" --setup "$setup" \
    --report-json "$scratch/verify.json" "$@" >"$scratch/verify.log" 2>&1
  status=$?
  [ "$status" -eq "$expected" ] || { cat "$scratch/verify.log"; fail "verify $image exited with $status, not $expected"; }
}

# Unsigned, twice: the same statement apart from runDetails.metadata.
release "$scratch/one" 3.1.4.1
release "$scratch/two" 3.1.4.1
record=$scratch/one/bootstrapper.intoto.jsonl
[ "$(wc -l <"$record")" -eq 1 ] || fail "the record is not one line"
[ "$(field "$record" 'e["signatures"]')" = "[]" ] || fail "an unsigned release's record holds a signature"
[ "$(field "$record" 's["subject"]')" = "[{\"digest\": {\"sha256\": \"$(sha256sum <"$scratch/one/bootstrapper.exe" | cut -d' ' -f1)\"}, \"name\": \"bootstrapper.exe\"}]" ] ||
  fail "the subject is not the image: $(field "$record" 's["subject"]')"
for role in archive:"$archive_sha" setup:"$setup_sha"; do
  [ "$(field "$record" "[d['digest']['sha256'] for d in s['predicate']['buildDefinition']['resolvedDependencies'] if d['annotations']['role'] == '${role%%:*}']")" = "[\"${role#*:}\"]" ] ||
    fail "the statement does not name the ${role%%:*}'s digest"
done
for run in one two; do
  field "$scratch/$run/bootstrapper.intoto.jsonl" '[s, s["predicate"]["runDetails"].pop("metadata")][0]' >"$scratch/$run.statement"
done
cmp -s "$scratch/one.statement" "$scratch/two.statement" ||
  { diff "$scratch/one.statement" "$scratch/two.statement"; fail "two releases of the same inputs give different statements"; }
[ "$(field "$scratch/one/bootstrapper.intoto.jsonl" 's["predicate"]["runDetails"]["metadata"]["invocationId"]')" != \
  "$(field "$scratch/two/bootstrapper.intoto.jsonl" 's["predicate"]["runDetails"]["metadata"]["invocationId"]')" ] ||
  fail "two releases share an invocation id"
field "$record" s | grep -qF "$scratch" && fail "the statement names a path of the building machine"
image_sha=$(sha256sum <"$scratch/one/bootstrapper.exe" | cut -d' ' -f1)
verify "$scratch/one/bootstrapper.exe" 0 --sha256 "$image_sha" --require-provenance
grep -q "provenance unsigned" "$scratch/verify.log" || { cat "$scratch/verify.log"; fail "verify does not say the record is unsigned"; }

# Signed with a key inside a token, the PIN through a pipe.
pin=$(od -An -N6 -tu1 /dev/urandom | tr -d ' \n' | cut -c1-12)
module=$(BOOTSTRAPPER_SIGN_PASSWORD=$pin sh "$here/test_token.sh" "$scratch/token") || fail "no token"
SOFTHSM2_CONF=$scratch/token/softhsm2.conf
export SOFTHSM2_CONF
printf '%s' "$pin" >"$scratch/pin"
release "$scratch/signed" 3.1.4.2 --sign-pkcs11-module "$module" \
  --sign-pkcs11-key "pkcs11:token=kolvex-test;object=signing;type=private" \
  --sign-pkcs11-cert "pkcs11:token=kolvex-test;object=signing;type=cert" --sign-cafile "$scratch/token/ca.pem" \
  --sign-password-fd 3 3<"$scratch/pin"
signed=$scratch/signed/bootstrapper.exe record=$scratch/signed/bootstrapper.intoto.jsonl
grep -rlF -- "$pin" "$scratch/signed" && fail "the PIN reached the files above"
signer=$(openssl x509 -in "$scratch/token/cert.pem" -noout -fingerprint -sha256 | sed 's/.*=//' | tr -d : | tr A-F a-f)
[ "$(field "$record" '[x["keyid"] for x in e["signatures"]]')" = "[\"$signer\"]" ] ||
  fail "the record's keyid is not the signer's fingerprint $signer"
trust="--sign-cafile $scratch/token/ca.pem --expect-signer $signer"
# shellcheck disable=SC2086
verify "$signed" 0 $trust --require-provenance
grep -q "provenance ok" "$scratch/verify.log" || { cat "$scratch/verify.log"; fail "verify does not say the record verified"; }
"$python" -c 'import json, sys
p = json.load(open(sys.argv[1]))["provenance"]
assert (p["verdict"], p["keyid"], p["subject"]["name"], p["archive_sha256"], p["setup_sha256"]) == \
    ("ok", sys.argv[2], "bootstrapper.exe", sys.argv[3], sys.argv[4]), p' \
  "$scratch/verify.json" "$signer" "$archive_sha" "$setup_sha" || fail "the JSON report does not say what was checked"

# openssl alone: the PAE built here by DSSE's definition, the signature over it.
field "$record" 'e["payloadType"]' | tr -d '"' | tr -d '\n' >"$scratch/type"
field "$record" 'e["payload"]' | tr -d '"' | base64 -d >"$scratch/statement"
field "$record" 'e["signatures"][0]["sig"]' | tr -d '"' | base64 -d >"$scratch/sig"
{ printf 'DSSEv1 %d %s %d ' "$(wc -c <"$scratch/type")" "$(cat "$scratch/type")" "$(wc -c <"$scratch/statement")"
  cat "$scratch/statement"; } >"$scratch/pae"
openssl x509 -in "$scratch/token/cert.pem" -noout -pubkey >"$scratch/signer-key.pem"
openssl dgst -sha256 -verify "$scratch/signer-key.pem" -signature "$scratch/sig" "$scratch/pae" | grep -qx "Verified OK" ||
  fail "openssl does not verify the record's signature over its PAE"

# A record that cannot be signed (an openssl that refuses to sign) fails the
# release with 3, and no image is written.
mkdir -p "$scratch/refusing"
printf '%s\n' '#!/bin/sh' 'case " $* " in *" dgst "*) echo "refusing: error: no signing here" >&2; exit 1 ;; esac' \
  "exec $(command -v openssl) \"\$@\"" >"$scratch/refusing/openssl"
chmod +x "$scratch/refusing/openssl"
PATH=$scratch/refusing:$PATH sh "$source/scripts/release.sh" --archive "$scratch/product.7z" --setup "$setup" \
  --route cabinet --version 3.1.4.4 --sign-pkcs11-module "$module" \
  --sign-pkcs11-key "pkcs11:token=kolvex-test;object=signing;type=private" \
  --sign-pkcs11-cert "pkcs11:token=kolvex-test;object=signing;type=cert" --sign-cafile "$scratch/token/ca.pem" \
  --sign-password-fd 3 3<"$scratch/pin" --out "$scratch/unsigned-record/" >"$scratch/log" 2>&1
status=$?
[ "$status" -eq 3 ] || { cat "$scratch/log"; fail "a record that cannot be signed gave exit $status, not 3"; }
tail -n 1 "$scratch/log" | grep -q "^release.sh: the provenance record: .*; no image was written$" ||
  { cat "$scratch/log"; fail "the last line does not name the record's signing"; }
[ ! -e "$scratch/unsigned-record/bootstrapper.exe" ] || fail "an image was written without its record"

# A byte of the statement changed; another release's record; none at all.
cp "$record" "$scratch/record.kept"
"$python" -c 'import base64, json, sys
e = json.loads(open(sys.argv[1], "rb").read()); p = bytearray(base64.b64decode(e["payload"]))
p[p.index(b"3.1.4.2") + 6] = ord("3"); e["payload"] = base64.b64encode(bytes(p)).decode()
open(sys.argv[1], "w").write(json.dumps(e) + "\n")' "$record"
# shellcheck disable=SC2086
verify "$signed" 1 $trust
grep -q "provenance FAILED" "$scratch/verify.log" || { cat "$scratch/verify.log"; fail "a changed byte of the record passes"; }
# Another release by the same signer: its record verifies but names another image.
release "$scratch/other" 3.1.4.3 --sign-pkcs11-module "$module" \
  --sign-pkcs11-key "pkcs11:token=kolvex-test;object=signing;type=private" \
  --sign-pkcs11-cert "pkcs11:token=kolvex-test;object=signing;type=cert" --sign-cafile "$scratch/token/ca.pem" \
  --sign-password-fd 3 3<"$scratch/pin"
cp "$scratch/other/bootstrapper.intoto.jsonl" "$record"
# shellcheck disable=SC2086
verify "$signed" 1 $trust
grep -q "provenance FAILED.*another image" "$scratch/verify.log" || { cat "$scratch/verify.log"; fail "another release's record passes"; }
rm -f "$record"
# shellcheck disable=SC2086
verify "$signed" 0 $trust
grep -q "provenance none" "$scratch/verify.log" || { cat "$scratch/verify.log"; fail "verify does not say there is no record"; }
# shellcheck disable=SC2086
verify "$signed" 1 $trust --require-provenance
cp "$scratch/record.kept" "$record"
# shellcheck disable=SC2086
verify "$signed" 0 $trust --require-provenance
echo "provenance records: written, reproducible, verified, and refused when changed, foreign or missing"
