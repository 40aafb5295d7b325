#!/bin/sh
# verify-signature.sh IMAGE CAFILE [TSA_CAFILE]: checks that IMAGE carries an
# Authenticode signature that verifies against the certificates in CAFILE
# and, with a TSA_CAFILE, an RFC 3161 timestamp that verifies against the
# certificates in that file. Prints one line, with the signer's subject and
# the timestamp's time and authority, and exits 0 when all holds; prints one
# line of what failed (and osslsigncode's own words) and exits 1 otherwise.
# osslsigncode is $BOOTSTRAPPER_OSSLSIGNCODE, else the one on PATH.
# Works with osslsigncode 2.5 (Debian 12) and 2.9.
image=$1 cafile=$2 tsa_cafile=$3
tool=${BOOTSTRAPPER_OSSLSIGNCODE:-osslsigncode}
if [ $# -lt 2 ] || [ $# -gt 3 ] || [ -z "$image" ] || [ -z "$cafile" ]; then
  echo "usage: verify-signature.sh IMAGE CAFILE [TSA_CAFILE]" >&2
  exit 2
fi
for file in "$image" "$cafile" ${tsa_cafile:+"$tsa_cafile"}; do
  [ -f "$file" ] || { echo "signature not verified: $file does not exist" >&2; exit 1; }
done
set -- verify -CAfile "$cafile"
[ -n "$tsa_cafile" ] && set -- "$@" -TSA-CAfile "$tsa_cafile"
report=$("$tool" "$@" -in "$image" </dev/null 2>&1)
status=$?
# osslsigncode's own reason: the certificate check's words when there are
# any (a wrong purpose, an expired certificate, a missing issuer).
says() {
  reason=$(printf '%s\n' "$report" | sed -n -e 's/.*Verify error: *//p' -e "s/.*\(Unsupported Signer's certificate purpose.*\)/\1/p" |
    head -n 1)
  [ -n "$reason" ] ||
    reason=$(printf '%s\n' "$report" | grep -m1 -E "^Failed|:error:|verification: failed|No signature" | sed 's/^[0-9A-F]*:error:[0-9A-F]*://')
  printf '%s' "$reason"
}
# The first subject after "Signer's certificate:" is the signer's.
signer=$(printf '%s\n' "$report" | sed -n "/^Signer's certificate:/,\$s/^[[:space:]]*Subject: *//p" | head -n 1)
# Every signature must verify: osslsigncode exits 0 when a nested one does
# and the primary one does not, printing "failed" for that one.
if [ "$status" -ne 0 ] || ! printf '%s\n' "$report" | grep -q "^Signature verification: ok" ||
  printf '%s\n' "$report" | grep -q "^Signature verification: failed"; then
  echo "signature not verified: $image does not verify against $cafile: $(says)" >&2
  exit 1
fi
if [ -n "$tsa_cafile" ]; then
  printf '%s\n' "$report" | grep -q -E "^(Countersignatures:|The signature is timestamped)" ||
    { echo "signature not verified: $image holds no timestamp" >&2; exit 1; }
  printf '%s\n' "$report" | grep -q "^Timestamp Server Signature verification: ok" ||
    { echo "signature not verified: the timestamp of $image does not verify against $tsa_cafile: $(says)" >&2; exit 1; }
  stamp=$(printf '%s\n' "$report" | sed -n -e 's/^[[:space:]]*Timestamp time: //p' -e 's/^The signature is timestamped: //p' | head -n 1)
  # 2.9 names the authority's certificate (the block of signer #0 under
  # "Timestamp verified using"); 2.5 only its issuer.
  authority=$(printf '%s\n' "$report" | sed -n '/^Timestamp verified using:/,/^Timestamp Server/p' |
    sed -n '/Signer #0:/,/Serial/s/^[[:space:]]*Subject: *//p' | head -n 1)
  [ -n "$authority" ] || authority="a certificate issued by $(printf '%s\n' "$report" |
    sed -n '/^Timestamp Verified by:/,/Serial/s/^[[:space:]]*Issuer *: *//p' | head -n 1)"
  echo "signature verified against $cafile, signer $signer; timestamp $stamp by $authority, verified against $tsa_cafile: $image"
else
  echo "signature verified against $cafile, signer $signer: $image"
fi
