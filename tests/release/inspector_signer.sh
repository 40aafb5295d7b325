#!/bin/sh
# inspector_signer.sh INSPECTOR IMAGE SCRATCH: the inspector's expected
# signer. IMAGE with one byte of .text changed and signed by a stranger whose
# root the bundle holds verifies when no signer is expected, and is refused
# when ours is expected, by fingerprint, by subject or both; ours verifies
# with either form (the fingerprint in any case, with or without colons) and
# not when one of the two given is another's. The JSON report names each
# signer's fingerprint, RFC 2253 subject and certificate, and what was
# expected; a malformed fingerprint, or an expected signer without roots to
# verify it, is refused with 2.
inspector=$1 image=$2 scratch=$3
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*"; exit 1; }
. "$here/pe_offsets.sh"
rm -rf "$scratch"
mkdir -p "$scratch"
pki=$scratch
. "$here/test_pki.sh"
for who in ours stranger; do
  pki_root "$who-root"
  pki_issue "$who" "$who-root" "basicConstraints = CA:FALSE; keyUsage = critical, digitalSignature; extendedKeyUsage = codeSigning"
done
cat "$pki/ours-root.pem" "$pki/stranger-root.pem" >"$scratch/bundle.pem"
pki_sign "$image" "$scratch/ours.exe" "$pki/ours.pem" "$pki/ours.key"
text=$(pe_section "$image" .text) || fail "no .text section"
changed=$(($(pe_u32 "$image" $((text + 20))) + 64))
byte=$(od -An -tu1 -j "$changed" -N1 "$image" | tr -d ' ')
sh "$here/patch_bytes.sh" "$image" "$scratch/changed.exe" "$changed" $((byte ^ 1))
pki_sign "$scratch/changed.exe" "$scratch/stranger.exe" "$pki/stranger.pem" "$pki/stranger.key"

fingerprint=$(openssl x509 -in "$pki/ours.pem" -noout -fingerprint -sha256 | sed 's/.*=//')
hex=$(echo "$fingerprint" | tr -d : | tr 'A-F' 'a-f')
subject=$(openssl x509 -in "$pki/ours.pem" -noout -subject -nameopt RFC2253 | sed 's/^subject=//')
stranger_hex=$(openssl x509 -in "$pki/stranger.pem" -noout -fingerprint -sha256 | sed 's/.*=//' | tr -d : | tr 'A-F' 'a-f')
[ "$subject" = "O=Kolvex\\, Test,CN=Kolvex test ours" ] || fail "the test's subject is $subject"

# inspect EXIT FILE OPTIONS...: the inspector's exit code, its JSON in $scratch/report.json.
inspect() {
  expected=$1 file=$2
  shift 2
  "$inspector" --json "$scratch/report.json" "$@" "$file" >"$scratch/out" 2>&1
  code=$?
  [ "$code" -eq "$expected" ] || { cat "$scratch/out"; fail "exit $code, not $expected: $file $*"; }
}
fact() { jq -r "$1" "$scratch/report.json"; }
trust="--sign-cafile $scratch/bundle.pem"

# name|exit|image|expected_signer.matches|--expect-signer|--expect-signer-subject
while IFS='|' read -r name code file matches sha dn; do
  # shellcheck disable=SC2086 # $trust holds options
  inspect "$code" "$scratch/$file" $trust ${sha:+--expect-signer "$sha"} ${dn:+--expect-signer-subject "$dn"}
  [ "$(fact '.expected_signer.matches')" = "$matches" ] || { cat "$scratch/report.json"; fail "$name: matches"; }
  [ "$(fact '.signatures_verified')" = "$([ "$code" -eq 0 ] && echo true || echo false)" ] ||
    { cat "$scratch/report.json"; fail "$name: signatures_verified"; }
done <<ROWS
stranger, nothing expected|0|stranger.exe|null||
stranger, ours expected by fingerprint|1|stranger.exe|false|$hex|
stranger, ours expected by subject|1|stranger.exe|false||$subject
stranger, both|1|stranger.exe|false|$hex|$subject
ours by fingerprint as openssl prints it|0|ours.exe|true|$fingerprint|
ours by fingerprint, lower case|0|ours.exe|true|$hex|
ours by subject|0|ours.exe|true||$subject
ours by both|0|ours.exe|true|$hex|$subject
ours, the stranger's fingerprint beside our subject|1|ours.exe|false|$stranger_hex|$subject
ours, another subject beside our fingerprint|1|ours.exe|false|$hex|O=Kolvex\\, Test,CN=Kolvex test stranger
ours, our subject in another order|1|ours.exe|false||CN=Kolvex test ours,O=Kolvex\\, Test
ROWS

# shellcheck disable=SC2086
inspect 0 "$scratch/ours.exe" $trust --expect-signer-subject "$subject"
[ "$(fact '.expected_signer | "\(.sha256) \(.subject) \(.matches)"')" = "null $subject true" ] || fail "expected_signer"
# shellcheck disable=SC2086
inspect 1 "$scratch/stranger.exe" $trust --expect-signer "$fingerprint"
[ "$(fact '.expected_signer | "\(.sha256) \(.subject) \(.matches)"')" = "$hex null false" ] || fail "expected_signer"
[ "$(fact '.signatures[0].error')" = "its signer is not the one expected (SHA-256 $hex): it is SHA-256 $stranger_hex, subject \"O=Kolvex\\, Test,CN=Kolvex test stranger\"" ] ||
  { cat "$scratch/report.json"; fail "the error does not name the expected and the found signer"; }
grep -q "NOT verified: its signer is not the one expected" "$scratch/out" || { cat "$scratch/out"; fail "the text report"; }

# The signer as the JSON names it, beside openssl's own account of the certificate.
# shellcheck disable=SC2086
inspect 0 "$scratch/ours.exe" $trust
[ "$(fact '.expected_signer')" = null ] || fail "expected_signer is not null when none was given"
[ "$(fact '.signatures[0].signer_sha256')" = "$hex" ] || fail "signer_sha256"
[ "$(fact '.signatures[0].signer_subject_rfc2253')" = "$subject" ] || fail "signer_subject_rfc2253"
jq -j '.signatures[0].signer_certificate' "$scratch/report.json" >"$scratch/leaf.pem"
cmp -s "$scratch/leaf.pem" "$pki/ours.pem" || fail "signer_certificate is not the leaf's PEM"

# Refused with 2: a malformed fingerprint; an expected signer and no roots.
for bad in "${hex}00" "$(echo "$hex" | cut -c2-)" "$(echo "$hex" | sed 's/^./g/')" ""; do
  # shellcheck disable=SC2086
  inspect 2 "$scratch/ours.exe" $trust --expect-signer "$bad"
  [ "$(wc -l <"$scratch/out")" -eq 1 ] && grep -q "^error: --expect-signer takes a SHA-256 fingerprint" "$scratch/out" ||
    { cat "$scratch/out"; fail "'$bad' is not refused in one line"; }
done
inspect 2 "$scratch/ours.exe" --expect-signer "$hex"
rm -rf "$scratch"
echo "image_inspector: the expected signer decides, by fingerprint or subject"
