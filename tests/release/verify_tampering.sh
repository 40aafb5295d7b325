#!/bin/sh
# verify_tampering.sh SOURCE SCRATCH IMAGE RESPONDER: release.sh --verify
# on a signed and timestamped copy of IMAGE and on damaged copies of it:
# - the signed copy verifies, and the last line names the signer and the
#   timestamp's time and authority;
# - with its signature stripped, it fails whenever a signature is asked for
#   (--sign-cafile, --sign-tsa-cafile or --require-signature);
# - one flipped byte of the checksum field, of the DOS stub, of the file
#   header, of the section table, of each section and of the certificate
#   table fails it, signed or unsigned, with no .sha256 beside it;
# - --sha256 checks an image against a given hash;
# every run ends with one line saying what was checked and the verdict.
source=$1 scratch=$2 image=$3 responder=$4
here=$(cd "$(dirname "$0")" && pwd)
release=$source/scripts/release.sh
fail() { echo "FAIL: $*"; exit 1; }
. "$here/pe_offsets.sh"
rm -rf "$scratch"
mkdir -p "$scratch"
pki=$scratch
. "$here/test_pki.sh"
pki_authority "$responder"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Kolvex test signing" \
  -addext extendedKeyUsage=codeSigning -keyout "$scratch/key.pem" -out "$scratch/cert.pem" >/dev/null 2>&1 ||
  fail "openssl"
cp "$image" "$scratch/unsigned.exe"
cp "$image" "$scratch/signed.exe"
sh "$source/cmake/sign-image.sh" "$scratch/signed.exe" --cert "$scratch/cert.pem" --key "$scratch/key.pem" \
  --timestamp "$authority" --tsa-cafile "$tsa/tsa-ca.pem" >"$scratch/sign.log" 2>&1 || { cat "$scratch/sign.log"; fail "signing"; }
# The signer pinned by its fingerprint, as a CI job pins it.
signer=$(openssl x509 -in "$scratch/cert.pem" -noout -fingerprint -sha256 | sed 's/.*=//')
ca="--sign-cafile $scratch/cert.pem --sign-tsa-cafile $tsa/tsa-ca.pem --expect-signer $signer"

# verify EXPECTED-EXIT LAST-LINE-TEXT IMAGE OPTIONS...: the exit code, and
# the text in the last line, which starts with "release.sh: verify".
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
# shellcheck disable=SC2086
verify 0 "rules ok; record none (no .sha256 beside the image and no --sha256); signature ok (signer /CN=Kolvex test signing, against $scratch/cert.pem); timestamp ok (" \
  "$scratch/signed.exe" $ca
# The inspector reads the timestamp itself and names the authority's own
# certificate, whichever osslsigncode signed.
authority="/CN=Kolvex test timestamp authority"
grep -q "timestamp ok ([A-Z][a-z][a-z] .* GMT by $authority); archive none (not compared); setup program none (not compared); provenance none (no signed.intoto.jsonl beside the image): verified$" \
  "$scratch/out" || { cat "$scratch/out"; fail "no timestamp authority and time in the last line"; }

# The signature stripped: fails when one is asked for, in any of three ways.
osslsigncode remove-signature -in "$scratch/signed.exe" -out "$scratch/stripped.exe" >/dev/null || fail "remove-signature"
# shellcheck disable=SC2086
verify 1 "signature FAILED (the image is not signed (--sign-cafile asks for a signature))" "$scratch/stripped.exe" $ca
stripped=$(sha256sum <"$scratch/stripped.exe" | cut -d' ' -f1)
verify 1 "signature FAILED (the image is not signed (--require-signature asks for a signature))" \
  "$scratch/stripped.exe" --require-signature --sha256 "$stripped"
verify 1 "signature FAILED (the image is not signed (--sign-tsa-cafile asks for a signature))" \
  "$scratch/stripped.exe" --sign-tsa-cafile "$tsa/tsa-ca.pem" --sha256 "$stripped"
verify 1 "signature FAILED (the image is not signed (--expect-signer asks for a signature))" \
  "$scratch/stripped.exe" --expect-signer "$signer"
verify 0 "signature none (not signed, none asked for)" "$scratch/stripped.exe" --sha256 "$stripped"

# A hash given: the right one passes, another fails.
sha=$(sha256sum <"$scratch/unsigned.exe" | cut -d' ' -f1)
# Neither the signer nor the hash: refused, naming both.
sh "$release" --verify "$scratch/unsigned.exe" >"$scratch/out" 2>&1
[ $? -eq 2 ] && tail -n 1 "$scratch/out" | grep -q -- "--expect-signer.*--sha256" ||
  { cat "$scratch/out"; fail "a verify with neither --expect-signer nor --sha256 was not refused"; }
verify 0 "--sha256 ok" "$scratch/unsigned.exe" --sha256 "$sha"
verify 1 "--sha256 FAILED (the image's sha256 is $sha)" "$scratch/unsigned.exe" --sha256 "$(echo "$sha" | tr 0-9a-f 1-9a-f0)"

# flip FILE OFFSET OUT: OUT is FILE with the byte at OFFSET inverted.
flip() {
  byte=$(od -An -tu1 -j "$2" -N1 "$1" | tr -d ' ')
  sh "$here/patch_bytes.sh" "$1" "$3" "$2" $((byte ^ 255))
}
parts() {  # FILE: "name offset" for each part of the image
  pe=$(pe_header "$1")
  echo "checksum-field $((pe + 24 + 64))"
  echo "dos-stub $((0x50))"
  echo "file-header $((pe + 8))"
  text=$(pe_section "$1" .text)
  echo "section-table $((text + 34))"
  for name in .text .rdata .idata .rsrc .reloc; do
    header=$(pe_section "$1" "$name") || fail "no $name section"
    echo "section$name $(($(pe_u32 "$1" $((header + 20))) + $(pe_u32 "$1" $((header + 16))) / 2))"
  done
  certificates=$(pe_u32 "$1" $((pe + 24 + 96 + 32)))
  [ "$certificates" -eq 0 ] || echo "certificate-table $((certificates + $(pe_u32 "$1" $((pe + 24 + 96 + 36))) / 2))"
}
for kind in unsigned signed; do
  original=$scratch/$kind.exe
  options="--sha256 $sha"
  [ "$kind" = signed ] && options=$ca
  count=0
  parts "$original" >"$scratch/parts"
  while read -r part offset; do
    copy=$scratch/$kind-$part.exe
    flip "$original" "$offset" "$copy"
    cmp -s "$original" "$copy" && fail "$part: no byte changed"
    # shellcheck disable=SC2086
    verify 1 ": FAILED" "$copy" $options </dev/null
    count=$((count + 1))
  done <"$scratch/parts"
  [ "$count" -ge 9 ] || fail "$kind: only $count parts found"
  echo "$kind: $count damaged copies refused"
done
grep -q "rules FAILED (the image's checksum field says" "$scratch/out" || { cat "$scratch/out"; fail "the checksum is not what refused the last copy"; }
pki_authority_stop
rm -rf "$scratch"
echo "release.sh --verify: stripped signatures, damaged bytes in every part and other hashes refused"
