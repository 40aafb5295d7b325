#!/bin/sh
# inspector_policy.sh INSPECTOR IMAGE RESPONDER FORGE SCRATCH: the
# inspector's verification applies Windows' own code-signing policy, one row
# per rule, each on a certificate or image made here: refused are a chain
# whose EKUs leave no codeSigning, RSA keys under 2048 bits, MD5 anywhere,
# SHA-1 but as the legacy half of a dual signature, a leaf whose key usage
# lacks digitalSignature, an expired Lifetime Signing leaf however stamped,
# signed attributes without a SpcIndirectDataContent content type or a
# message digest, an unknown unauthenticated attribute, a certificate on no
# chain, an intermediate that only the roots file holds, a signed digest that
# is not the image's; accepted are an expired leaf whose trusted RFC 3161 or
# legacy timestamp is from its lifetime (the timestamp checked against the
# signer's roots when no others are given) and a dual signature.
inspector=$1 image=$2 responder=$3 forge=$4 scratch=$5
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*"; exit 1; }
. "$here/pe_offsets.sh"
rm -rf "$scratch"
mkdir -p "$scratch"
pki=$scratch
. "$here/test_pki.sh"
pki_authority "$responder"
s=$scratch
leaf="basicConstraints = CA:FALSE; keyUsage = critical, digitalSignature; extendedKeyUsage = codeSigning"
ca="basicConstraints = critical, CA:TRUE; keyUsage = critical, keyCertSign"
pki_root root
pki_root stranger-root
pki_issue inter root "$ca"
pki_issue good inter "$leaf"
pki_issue stranger stranger-root "$leaf"
cat "$s/good.pem" "$s/inter.pem" >"$s/good-chain.pem"

# The leaves that expire within a minute are signed and stamped first.
pki_issue brief inter "$leaf" 2048 sha256 15
pki_issue lifetime inter "basicConstraints = CA:FALSE; keyUsage = critical, digitalSignature; extendedKeyUsage = codeSigning, 1.3.6.1.4.1.311.10.3.13" 2048 sha256 15
# The last moment either is valid, as the certificates say (not as this
# script expected when it asked for them: under load their issue takes time).
expires=0
for who in brief lifetime; do
  end=$(date -u -d "$(openssl x509 -in "$s/$who.pem" -noout -enddate | sed 's/^notAfter=//')" +%s) ||
    fail "no end date in $who.pem"
  [ "$end" -gt "$expires" ] && expires=$end
done
for who in brief lifetime; do
  cat "$s/$who.pem" "$s/inter.pem" >"$s/$who-chain.pem"
  pki_sign "$image" "$s/$who-stamped.exe" "$s/$who-chain.pem" "$s/$who.key" sha256 -ts "$authority"
done
pki_sign "$image" "$s/brief-plain.exe" "$s/brief-chain.pem" "$s/brief.key"
"$forge" "$s/brief-plain.exe" "$s/brief-countersigned.exe" countersign "$tsa/tsa.pem" "$tsa/tsa.key" sha256 0 ||
  fail "countersigning"

# One certificate or image per rule.
pki_issue tls-inter root "$ca; extendedKeyUsage = serverAuth"
pki_issue under-tls tls-inter "$leaf"
pki_issue rsa512 inter "$leaf" 512
pki_issue rsa1024 inter "$leaf" 1024
pki_issue md5-inter root "$ca" 2048 md5
pki_issue under-md5 md5-inter "$leaf"
pki_issue sha1-signed inter "$leaf" 2048 sha1
pki_issue no-digital-signature inter "basicConstraints = CA:FALSE; keyUsage = critical, keyEncipherment; extendedKeyUsage = codeSigning"
pki_issue unrelated stranger-root "$leaf"
for who in under-tls:tls-inter rsa512:inter rsa1024:inter under-md5:md5-inter sha1-signed:inter no-digital-signature:inter; do
  cat "$s/${who%%:*}.pem" "$s/${who#*:}.pem" >"$s/${who%%:*}-chain.pem"
  pki_sign "$image" "$s/${who%%:*}.exe" "$s/${who%%:*}-chain.pem" "$s/${who%%:*}.key"
done
pki_sign "$image" "$s/good.exe" "$s/good-chain.pem" "$s/good.key"
pki_sign "$image" "$s/leaf-alone.exe" "$s/good.pem" "$s/good.key"
pki_sign "$image" "$s/md5-digest.exe" "$s/good-chain.pem" "$s/good.key" md5
pki_sign "$image" "$s/sha1-digest.exe" "$s/good-chain.pem" "$s/good.key" sha1
"$forge" "$s/good.exe" "$s/content-type-data.exe" content-type 1.2.840.113549.1.7.1 "$s/good.key" &&
  "$forge" "$s/good.exe" "$s/no-content-type.exe" drop-signed-attribute contentType "$s/good.key" &&
  "$forge" "$s/good.exe" "$s/no-message-digest.exe" drop-signed-attribute messageDigest "$s/good.key" &&
  "$forge" "$s/good.exe" "$s/no-signed-attributes.exe" no-signed-attributes "$s/good.key" &&
  "$forge" "$s/good.exe" "$s/unknown-attribute.exe" unauthenticated 1.3.6.1.4.1.99999.7 65536 &&
  "$forge" "$s/good.exe" "$s/stray-certificate.exe" add-certificate "$s/unrelated.pem" &&
  "$forge" "$s/good.exe" "$s/root-carried.exe" add-certificate "$s/root.pem" &&
  "$forge" "$s/good.exe" "$s/countersigned-by-signer.exe" countersign "$s/good.pem" "$s/good.key" sha256 0 &&
  "$forge" "$s/good.exe" "$s/not-a-signature.exe" unauthenticated 1.3.6.1.4.1.311.2.4.1 16 octets &&
  "$forge" "$s/good.exe" "$s/countersigned.exe" countersign "$tsa/tsa.pem" "$tsa/tsa.key" sha256 0 &&
  "$forge" "$s/countersigned.exe" "$s/countersigned-twice.exe" countersign "$tsa/tsa.pem" "$tsa/tsa.key" sha256 0 &&
  "$forge" "$s/good.exe" "$s/countersigned-bad-digest.exe" countersign "$tsa/tsa.pem" "$tsa/tsa.key" sha256 0 bad-digest &&
  "$forge" "$s/good.exe" "$s/countersigned-bad-signature.exe" countersign "$tsa/tsa.pem" "$tsa/tsa.key" sha256 0 bad-signature &&
  "$forge" "$s/good.exe" "$s/countersigned-md5.exe" countersign "$tsa/tsa.pem" "$tsa/tsa.key" md5 0 ||
  fail "signature_forge"
# The dual signature as Windows signing tools make it: SHA-1 with a legacy
# timestamp first, SHA-256 with an RFC 3161 one nested; and SHA-1 beside a
# SHA-256 signature of another signer.
"$forge" "$s/sha1-digest.exe" "$s/sha1-countersigned.exe" countersign "$tsa/tsa.pem" "$tsa/tsa.key" sha1 0 ||
  fail "countersigning"
pki_sign "$s/sha1-countersigned.exe" "$s/dual.exe" "$s/good-chain.pem" "$s/good.key" sha256 -nest -ts "$authority"
cat "$s/stranger.pem" >"$s/stranger-chain.pem"
pki_sign "$s/sha1-countersigned.exe" "$s/dual-other-signer.exe" "$s/stranger-chain.pem" "$s/stranger.key" sha256 -nest
# One byte of .text changed and the checksum made to fit: the signature is
# sound, but signs another image's digest.
text=$(pe_section "$s/good.exe" .text) || fail "no .text section"
changed=$(($(pe_u32 "$s/good.exe" $((text + 20))) + 64))
byte=$(od -An -tu1 -j "$changed" -N1 "$s/good.exe" | tr -d ' ')
sh "$here/patch_bytes.sh" "$s/good.exe" "$s/changed.exe" "$changed" $((byte ^ 1))
"$forge" "$s/changed.exe" "$s/changed-fitted.exe" add-certificate "$s/root.pem" || fail "signature_forge"

cat "$s/root.pem" "$s/stranger-root.pem" >"$s/roots.pem"
cat "$s/root.pem" "$tsa/tsa-ca.pem" >"$s/roots-and-tsa.pem"
cat "$s/root.pem" "$s/inter.pem" >"$s/root-and-inter.pem"
cat "$s/roots.pem" "$tsa/tsa-ca.pem" >"$s/all-roots.pem"
ours=$(openssl x509 -in "$s/good.pem" -noout -fingerprint -sha256 | sed 's/.*=//')

now=$(date +%s)
[ "$now" -gt "$expires" ] || sleep $((expires - now + 1))

# name|exit|signatures_verified|index:verified:error text (empty: none)|image|options
while IFS='|' read -r name code verified signature file options; do
  # shellcheck disable=SC2086 # $options holds options
  "$inspector" --json "$s/report.json" $options "$s/$file" >"$s/out" 2>&1
  result=$?
  [ "$result" -eq "$code" ] || { grep "^signature\|^error" "$s/out"; fail "$name: exit $result, not $code"; }
  [ "$(jq -r .signatures_verified "$s/report.json")" = "$verified" ] || { cat "$s/out"; fail "$name: signatures_verified"; }
  index=${signature%%:*} rest=${signature#*:}
  [ "$(jq -r ".signatures[$index].verified" "$s/report.json")" = "${rest%%:*}" ] ||
    { cat "$s/report.json"; fail "$name: signature $index verified is not ${rest%%:*}"; }
  error=$(jq -r ".signatures[$index].error // \"\"" "$s/report.json")
  case "$error" in
    *"${rest#*:}"*) ;;
    *) cat "$s/report.json"; fail "$name: the error '$error' does not say '${rest#*:}'" ;;
  esac
done <<ROWS
a sound chain|0|true|0:true:|good.exe|--sign-cafile $s/root.pem
the root carried beside its chain|0|true|0:true:|root-carried.exe|--sign-cafile $s/root.pem
an intermediate only the roots file holds|1|false|0:false:unable to get local issuer certificate|leaf-alone.exe|--sign-cafile $s/root-and-inter.pem
an intermediate limited to serverAuth|1|false|0:false:the certificate /CN=Kolvex test tls-inter/O=Kolvex, Test limits its extended key usage to others than codeSigning|under-tls.exe|--sign-cafile $s/root.pem
an RSA-512 leaf|1|false|0:false:has an RSA key of 512 bits, which Windows refuses|rsa512.exe|--sign-cafile $s/root.pem
an RSA-1024 leaf|1|false|0:false:has an RSA key of 1024 bits, which Windows refuses|rsa1024.exe|--sign-cafile $s/root.pem
an MD5-signed intermediate|1|false|0:false:the certificate /CN=Kolvex test md5-inter/O=Kolvex, Test's signature uses MD5|under-md5.exe|--sign-cafile $s/root.pem
an MD5 image digest|1|false|0:false:its image digest uses MD5, which Windows refuses|md5-digest.exe|--sign-cafile $s/root.pem
a SHA-1 image digest alone|1|false|0:false:it uses SHA-1, which Windows accepts only beside a SHA-256 signature by the same signer|sha1-digest.exe|--sign-cafile $s/root.pem
a SHA-1-signed leaf alone|1|false|0:false:it uses SHA-1|sha1-signed.exe|--sign-cafile $s/root.pem
a leaf without digitalSignature|1|false|0:false:key usage lacks digitalSignature|no-digital-signature.exe|--sign-cafile $s/root.pem
content type id-data|1|false|0:false:its signed content type is not SpcIndirectDataContent|content-type-data.exe|--sign-cafile $s/root.pem
no content type|1|false|0:false:its signed attributes hold no content type|no-content-type.exe|--sign-cafile $s/root.pem
no message digest|1|false|0:false:its signed attributes hold no message digest|no-message-digest.exe|--sign-cafile $s/root.pem
no signed attributes|1|false|0:false:it has no signed attributes|no-signed-attributes.exe|--sign-cafile $s/root.pem
an unknown unauthenticated attribute|1|false|0:false:an unauthenticated attribute 1.3.6.1.4.1.99999.7, neither a timestamp nor a nested signature|unknown-attribute.exe|--sign-cafile $s/root.pem
an unknown unauthenticated attribute, unverified|1|false|0:false:an unauthenticated attribute 1.3.6.1.4.1.99999.7|unknown-attribute.exe|
a certificate on no chain|1|false|0:false:it carries the certificate /CN=Kolvex test unrelated/O=Kolvex, Test, which is on no chain|stray-certificate.exe|--sign-cafile $s/all-roots.pem
a digest that is not the image's|1|false|0:false:digest is|changed-fitted.exe|--sign-cafile $s/root.pem
an expired leaf, RFC 3161 timestamp, one store|0|true|0:true:|brief-stamped.exe|--sign-cafile $s/roots-and-tsa.pem
an expired leaf, RFC 3161 timestamp, its own roots|0|true|0:true:|brief-stamped.exe|--sign-cafile $s/root.pem --sign-tsa-cafile $tsa/tsa-ca.pem
an expired leaf, timestamp not trusted|1|false|0:false:certificate has expired|brief-stamped.exe|--sign-cafile $s/root.pem
an expired leaf, not stamped|1|false|0:false:certificate has expired|brief-plain.exe|--sign-cafile $s/roots-and-tsa.pem
an expired Lifetime Signing leaf, stamped|1|false|0:false:certificate has expired|lifetime-stamped.exe|--sign-cafile $s/roots-and-tsa.pem
an expired leaf, legacy timestamp|0|true|0:true:|brief-countersigned.exe|--sign-cafile $s/root.pem --sign-tsa-cafile $tsa/tsa-ca.pem
an expired leaf, legacy timestamp, one store|0|true|0:true:|brief-countersigned.exe|--sign-cafile $s/roots-and-tsa.pem
a nested signature that is none|1|false|0:false:its signer's unauthenticated attribute 1.3.6.1.4.1.311.2.4.1 holds a value that is no signature|not-a-signature.exe|
two timestamps|1|false|0:false:its signer holds 2 timestamps; Windows reads one|countersigned-twice.exe|--sign-cafile $s/root.pem
a legacy timestamp|0|true|0:true:|countersigned.exe|--sign-cafile $s/root.pem --sign-tsa-cafile $tsa/tsa-ca.pem
a legacy timestamp of another signature value|1|false|0:false:its message digest is not that of the signature it stamps|countersigned-bad-digest.exe|--sign-cafile $s/root.pem --sign-tsa-cafile $tsa/tsa-ca.pem
a legacy timestamp whose signature does not verify|1|false|0:false:the authority's signature does not verify|countersigned-bad-signature.exe|--sign-cafile $s/root.pem --sign-tsa-cafile $tsa/tsa-ca.pem
an MD5 legacy timestamp|1|false|0:false:its digest uses MD5|countersigned-md5.exe|--sign-cafile $s/root.pem --sign-tsa-cafile $tsa/tsa-ca.pem
a legacy timestamp by no time-stamping authority|1|false|0:false:its timestamp does not verify: the authority's chain does not verify|countersigned-by-signer.exe|--sign-cafile $s/root.pem --sign-tsa-cafile $s/root.pem
a dual signature|0|true|0:true:|dual.exe|--sign-cafile $s/root.pem --sign-tsa-cafile $tsa/tsa-ca.pem --expect-signer $ours
its SHA-256 half|0|true|1:true:|dual.exe|--sign-cafile $s/root.pem --sign-tsa-cafile $tsa/tsa-ca.pem
SHA-1 beside another signer's SHA-256|1|false|0:false:it uses SHA-1|dual-other-signer.exe|--sign-cafile $s/roots.pem
ROWS

# A legacy timestamp's facts, as an RFC 3161 one's.
"$inspector" --json "$s/report.json" --sign-cafile "$s/root.pem" --sign-tsa-cafile "$tsa/tsa-ca.pem" \
  "$s/dual.exe" >/dev/null 2>&1
[ "$(jq -r '.signatures | map("\(.digest_algorithm) \(.timestamp.kind) \(.timestamp.authority) \(.timestamp.verified)") | join(",")' "$s/report.json")" = \
  "sha1 legacy countersignature /CN=Kolvex test timestamp authority true,sha256 RFC 3161 /CN=Kolvex test timestamp authority true" ] ||
  { cat "$s/report.json"; fail "the dual signature's timestamps"; }
pki_authority_stop
rm -rf "$scratch"
echo "image_inspector: Windows' signing policy, rule by rule"
