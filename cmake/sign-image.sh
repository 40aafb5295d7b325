#!/bin/sh
# sign-image.sh IMAGE CERT KEY CAFILE [TIME]: signs IMAGE in place with
# Authenticode (SHA-256) and verifies the signature against CAFILE. The key's
# password, if any, comes from $BOOTSTRAPPER_SIGN_PASSWORD and reaches the
# signing tool only through a pipe, never its command line or a file. Without
# a TIME the signature holds the time of signing, so two signed builds differ.
# On any failure the image is deleted: no build leaves an image that was meant
# to be signed and is not.
image=$1 cert=$2 key=$3 cafile=$4 time=$5
signed="$image.signed"
fail() {
  rm -f "$image" "$signed"
  echo "signing failed: $*; the image was deleted: $image" >&2
  exit 1
}
rm -f "$signed"
set -- sign -certs "$cert" -key "$key" -h sha256
[ -n "$time" ] && set -- "$@" -time "$time"
if [ -n "$BOOTSTRAPPER_SIGN_PASSWORD" ]; then
  printf '%s' "$BOOTSTRAPPER_SIGN_PASSWORD" | osslsigncode "$@" -readpass - -in "$image" -out "$signed" >/dev/null ||
    fail "osslsigncode could not sign (is BOOTSTRAPPER_SIGN_PASSWORD the key's password?)"
else
  osslsigncode "$@" -in "$image" -out "$signed" </dev/null >/dev/null ||
    fail "osslsigncode could not sign (an encrypted key needs BOOTSTRAPPER_SIGN_PASSWORD in the environment)"
fi
osslsigncode verify -CAfile "$cafile" -in "$signed" >/dev/null || fail "the signature does not verify against $cafile"
mv -f "$signed" "$image" || fail "cannot replace the image"
echo "signed and verified: $image"
