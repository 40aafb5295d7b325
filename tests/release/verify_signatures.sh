#!/bin/sh
# verify_signatures.sh SOURCE SCRATCH IMAGE RESPONDER INSPECTOR: release.sh --verify
# decides on what the image's bytes hold, as Windows reads them:
# - signed by a stranger and then nested with our signature, it fails, and
#   the primary signature (the stranger's, which Windows shows) is named;
# - signed by us with a timestamp and nested with a stranger's, it fails,
#   naming the nested one; nested with another of ours, it verifies and the
#   last line names both signers;
# - a .sha256 beside it that is another image's record (copied beside this
#   one under this image's name), one whose hash is another's, and one of
#   more than a line fail; its own verifies;
# - 64 KiB hidden in the certificate table (inside the entry, with its
#   length; as a second entry; after the table), with the directory's size
#   and the PE checksum made to fit, fails with every option.
source=$1 scratch=$2 image=$3 responder=$4 inspector=$5
here=$(cd "$(dirname "$0")" && pwd)
release=$source/scripts/release.sh
fail() { echo "FAIL: $*"; exit 1; }
. "$here/pe_offsets.sh"
rm -rf "$scratch"
mkdir -p "$scratch"
pki=$scratch
. "$here/test_pki.sh"
pki_authority "$responder"
for who in signing stranger; do
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Kolvex test $who" \
    -addext extendedKeyUsage=codeSigning -keyout "$scratch/$who.key" -out "$scratch/$who.pem" >/dev/null 2>&1 ||
    fail "openssl"
done
# Our signer pinned by its fingerprint, as a CI job pins it.
signer=$(openssl x509 -in "$scratch/signing.pem" -noout -fingerprint -sha256 | sed 's/.*=//')
ours="--sign-cafile $scratch/signing.pem --sign-tsa-cafile $tsa/tsa-ca.pem --expect-signer $signer"
# nest IN OUT WHO HASH: OUT is IN with WHO's signature nested in it.
nest() {
  osslsigncode sign -nest -certs "$scratch/$3.pem" -key "$scratch/$3.key" -h "$4" -in "$1" -out "$2" \
    >"$scratch/nest.log" 2>&1 || { cat "$scratch/nest.log"; fail "osslsigncode -nest"; }
}

# verify EXPECTED-EXIT LAST-LINE-TEXT IMAGE OPTIONS...
verify() {
  expected=$1 text=$2 file=$3
  shift 3
  sh "$release" --verify "$file" "$@" >"$scratch/out" 2>&1
  code=$?
  last=$(tail -n 1 "$scratch/out")
  [ "$code" -eq "$expected" ] || { cat "$scratch/out"; fail "exit $code, not $expected: $file $*"; }
  case "$last" in
    "release.sh: verify $file: "*"$text"*) ;;
    *) cat "$scratch/out"; fail "the last line does not say '$text': $file $*" ;;
  esac
}

# verify with our roots: the signing certificate and the authority's.
verify_ours() {
  expected=$1 text=$2 file=$3
  shift 3
  # shellcheck disable=SC2086 # $ours holds options
  verify "$expected" "$text" "$file" $ours "$@"
}

# Ours, signed and stamped as a release signs.
cp "$image" "$scratch/ours.exe"
sh "$source/cmake/sign-image.sh" "$scratch/ours.exe" --cert "$scratch/signing.pem" --key "$scratch/signing.key" \
  --timestamp "$authority" --tsa-cafile "$tsa/tsa-ca.pem" >"$scratch/sign.log" 2>&1 ||
  { cat "$scratch/sign.log"; fail "signing"; }
# shellcheck disable=SC2086
verify 0 "signature ok (signer /CN=Kolvex test signing, against $scratch/signing.pem); timestamp ok (" \
  "$scratch/ours.exe" $ours

# The stranger's first, ours nested: osslsigncode's own verify exits 0 here.
osslsigncode sign -certs "$scratch/stranger.pem" -key "$scratch/stranger.key" -h sha256 -in "$image" \
  -out "$scratch/foreign.exe" >/dev/null 2>&1 || fail "signing as the stranger"
nest "$scratch/foreign.exe" "$scratch/foreign-nested.exe" signing sha256
for options in "--sign-cafile $scratch/signing.pem --expect-signer $signer" "$ours"; do
  # shellcheck disable=SC2086
  verify 1 "signature FAILED ($scratch/foreign-nested.exe does not verify against $scratch/signing.pem: signature 0 (primary, signer /CN=Kolvex test stranger): " \
    "$scratch/foreign-nested.exe" $options
done

# The signing's own check refuses it too.
sh "$source/cmake/verify-signature.sh" "$scratch/foreign-nested.exe" "$scratch/signing.pem" >"$scratch/out" 2>&1 &&
  { cat "$scratch/out"; fail "verify-signature.sh passes a stranger's primary signature"; }

# Ours first, the stranger's nested; and ours nested in ours.
nest "$scratch/ours.exe" "$scratch/ours-foreign.exe" stranger sha1
# shellcheck disable=SC2086
verify 1 "signature FAILED ($scratch/ours-foreign.exe does not verify against $scratch/signing.pem: signature 1 (nested, signer /CN=Kolvex test stranger): " \
  "$scratch/ours-foreign.exe" $ours
nest "$scratch/ours.exe" "$scratch/ours-ours.exe" signing sha1
# shellcheck disable=SC2086
verify 0 "signature ok (signer /CN=Kolvex test signing, against $scratch/signing.pem; nested signer /CN=Kolvex test signing); timestamp ok (" \
  "$scratch/ours-ours.exe" $ours

# The JSON report names each signature: signer, digest, timestamp.
# shellcheck disable=SC2086
verify 0 "verified" "$scratch/ours-ours.exe" $ours --report-json "$scratch/ours-ours.json"
[ "$(jq -r '.signatures | map("\(.signer) \(.digest_algorithm) \(.nested) \(.verified) \(.timestamp.authority)") | join(",")' \
  "$scratch/ours-ours.json")" = "/CN=Kolvex test signing sha256 false true /CN=Kolvex test timestamp authority,/CN=Kolvex test signing sha1 true true null" ] ||
  { cat "$scratch/ours-ours.json"; fail "the JSON report does not name both signatures"; }

# The record: its own verifies; another image's, under this image's name
# or naming the other image, does not, although that image lies beside it.
mkdir -p "$scratch/records"
cp "$scratch/ours.exe" "$scratch/records/original.exe"
cp "$scratch/ours-ours.exe" "$scratch/records/other.exe"
hash=$(sha256sum <"$scratch/records/original.exe" | cut -d' ' -f1)
echo "$hash  original.exe" >"$scratch/records/original.exe.sha256"
verify_ours 0 "record ok (original.exe.sha256)" "$scratch/records/original.exe"
cp "$scratch/records/original.exe.sha256" "$scratch/records/other.exe.sha256"
verify_ours 1 "record FAILED (other.exe.sha256 is the record of 'original.exe', not of this image 'other.exe')" \
  "$scratch/records/other.exe"
echo "$hash  other.exe" >"$scratch/records/other.exe.sha256"
verify_ours 1 "record FAILED (the image does not match other.exe.sha256)" "$scratch/records/other.exe"
grep -q "^verify: the image's sha256 is $(sha256sum <"$scratch/records/other.exe" | cut -d' ' -f1), other.exe.sha256 says $hash$" \
  "$scratch/out" || { cat "$scratch/out"; fail "the two hashes are not named"; }
other=$(sha256sum <"$scratch/records/other.exe" | cut -d' ' -f1)
printf '%s  other.exe\n%s  original.exe\n' "$other" "$hash" >"$scratch/records/other.exe.sha256"
verify_ours 1 "record FAILED (other.exe.sha256 is not one line of a sha256 and the image's name)" \
  "$scratch/records/other.exe"
printf '%s *other.exe\n' "$other" >"$scratch/records/other.exe.sha256"
verify_ours 0 "record ok (other.exe.sha256)" "$scratch/records/other.exe"

# Data hidden in the certificate table, the checksum made to fit.
put32() {  # FILE OFFSET VALUE
  sh "$here/patch_bytes.sh" "$1" "$1.new" "$2" $(($3 & 255)) $(($3 >> 8 & 255)) $(($3 >> 16 & 255)) $(($3 >> 24 & 255)) &&
    mv "$1.new" "$1"
}
inspector_facts() {  # FILE JQ-PATH: a fact of the inspector's report of FILE
  "$inspector" --json "$scratch/facts.json" "$1" >/dev/null 2>&1
  jq -r "$2" "$scratch/facts.json"
}
original=$scratch/ours.exe
pe=$(pe_header "$original")
table=$(pe_u32 "$original" $((pe + 24 + 128)))
size=$(pe_u32 "$original" $((pe + 24 + 132)))
length=$(pe_u32 "$original" "$table")
hide() {  # KIND OUT: 64 KiB of zeros hidden in the table's entry, as a second entry, or after the table
  cp "$original" "$2"
  head -c 65536 /dev/zero >>"$2"
  case "$1" in
    inside) put32 "$2" "$table" $((length + 65536)) && put32 "$2" $((pe + 24 + 132)) $((size + 65536)) ;;
    entry) put32 "$2" $((table + size)) 65536 && put32 "$2" $((pe + 24 + 132)) $((size + 65536)) ;;
    after) ;;
  esac
  checksum=$(inspector_facts "$2" .checksum.computed)
  put32 "$2" $((pe + 24 + 64)) $((checksum))
  [ "$(inspector_facts "$2" .checksum.matches)" = true ] || fail "$1: the checksum does not fit"
}
hide inside "$scratch/padded.exe"
hide entry "$scratch/second-entry.exe"
hide after "$scratch/appended.exe"
# A changed byte of the signed bytes, the checksum made to fit: the digest
# that the signature signs is no longer the image's.
text=$(pe_section "$original" .text) || fail "no .text section"
changed=$(($(pe_u32 "$original" $((text + 20))) + 64))
byte=$(od -An -tu1 -j "$changed" -N1 "$original" | tr -d ' ')
sh "$here/patch_bytes.sh" "$original" "$scratch/changed.exe" "$changed" $((byte ^ 1))
checksum=$(inspector_facts "$scratch/changed.exe" .checksum.computed)
put32 "$scratch/changed.exe" $((pe + 24 + 64)) $((checksum))
verify_ours 1 "rules FAILED (signature 0 (primary): the image's sha256 digest is " "$scratch/changed.exe"

for options in "--expect-signer $signer" "--require-signature --expect-signer $signer" \
  "--sign-cafile $scratch/signing.pem --expect-signer $signer" "$ours"; do
  # shellcheck disable=SC2086
  verify 1 "rules FAILED (a certificate table entry holds 655" "$scratch/padded.exe" $options
  grep -q "bytes after its signature that are not the zero padding of its alignment" "$scratch/out" ||
    { cat "$scratch/out"; fail "the padding is not what refused the padded table"; }
  # shellcheck disable=SC2086
  verify 1 "rules FAILED (the certificate table holds 2 entries; Windows reads only the first" "$scratch/second-entry.exe" $options
  # shellcheck disable=SC2086
  verify 1 "rules FAILED (the certificate table does not end where the file ends: 65536 bytes follow it)" \
    "$scratch/appended.exe" $options
done
pki_authority_stop
rm -rf "$scratch"
echo "release.sh --verify: foreign primary and nested signatures, another image's record and data hidden in the certificate table refused"
