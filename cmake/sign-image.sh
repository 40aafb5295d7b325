#!/bin/sh
# sign-image.sh IMAGE OPTION...: signs IMAGE in place with Authenticode
# (SHA-256), adds an RFC 3161 timestamp when authorities are named, and
# verifies the result. The key is one of
#   --cert FILE --key FILE       a certificate (PEM, with its chain) and its key file
#   --pkcs12 FILE                a PKCS#12 file holding the key and the chain
#   --pkcs11-module MODULE --pkcs11-key URI (--pkcs11-cert URI | --cert FILE)
#                                a key in a token, an HSM or a key service
# Other options: --cafile FILE (what the signature must verify against;
# default: the --cert file, else the system's bundle), --time
# UNIX-SECONDS (fixed signing time), --name TEXT and --url URL (program name
# and address in the signature), --timestamp URL (repeatable: tried in
# order, in up to three rounds), --tsa-cafile FILE (what the timestamp must
# verify against; default: the system's bundle), --tool OSSLSIGNCODE.
#
# The key's password or the token's PIN, if any, comes from the environment
# variable BOOTSTRAPPER_SIGN_PASSWORD and reaches osslsigncode through a pipe
# that it reads as a file (-readpass /dev/fd/3), never its command line or a
# file. osslsigncode runs without a terminal and with an empty standard input,
# so it can never stop to prompt. On any failure the image is deleted and one
# line says why: no build leaves an image that was meant to be signed and is not.
set -f  # no option value is a pattern: a URL may hold '?' or '*'
here=$(cd "$(dirname "$0")" && pwd)
image=$1
shift
tool=osslsigncode cert="" key="" pkcs12="" module="" key_uri="" cert_uri="" cafile="" time="" name="" url=""
tsa_cafile="" timestamps="" what=""
newline='
'
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || { echo "sign-image.sh: $1 needs a value" >&2; exit 2; }
  case "$1" in
    --cert) cert=$2 ;;
    --key) key=$2 ;;
    --pkcs12) pkcs12=$2 ;;
    --pkcs11-module) module=$2 ;;
    --pkcs11-key) key_uri=$2 ;;
    --pkcs11-cert) cert_uri=$2 ;;
    --cafile) cafile=$2 ;;
    --time) time=$2 ;;
    --name) name=$2 ;;
    --url) url=$2 ;;
    --timestamp) timestamps="$timestamps$2$newline" ;;
    --tsa-cafile) tsa_cafile=$2 ;;
    --tool) tool=$2 ;;
    *) echo "sign-image.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done

signed="$image.signed" stamped="$image.stamped"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/sign-image.XXXXXX") || exit 1
log=$scratch/osslsigncode.log
trap 'rm -rf "$scratch"' EXIT
fail() {
  rm -f "$image" "$signed" "$stamped"
  echo "signing failed: $*; the image was deleted: $image" >&2
  exit 1
}
# The tool's own first line of complaint, for failures of no known cause.
tool_says() { grep -m1 -E "^Failed to |:error:|[Ee]rror" "$log" | sed 's/^[0-9A-F]*:error:[0-9A-F]*://'; }

# The command line names the key, never its password.
if [ -n "$pkcs12" ]; then
  what="the PKCS#12 file $pkcs12"
  set -- -pkcs12 "$pkcs12"
elif [ -n "$key_uri" ]; then
  what="the PKCS#11 key $key_uri"
  set -- -pkcs11module "$module" -key "$key_uri"
  if [ -n "$cert_uri" ]; then set -- "$@" -pkcs11cert "$cert_uri"; else set -- "$@" -certs "$cert"; fi
else
  what="the key $key"
  set -- -certs "$cert" -key "$key"
fi
# The system's bundle is also what osslsigncode takes when given none.
bundle=/etc/ssl/certs/ca-certificates.crt
[ -n "$cafile" ] || cafile=${cert:-$bundle}
[ -n "$tsa_cafile" ] || tsa_cafile=$bundle
set -- sign "$@" -h sha256
[ -n "$time" ] && set -- "$@" -time "$time"
[ -n "$name" ] && set -- "$@" -n "$name"
[ -n "$url" ] && set -- "$@" -i "$url"
descriptor=/dev/fd/3
[ -e /dev/fd ] || descriptor=/proc/self/fd/3

rm -f "$signed" "$stamped"
if [ -n "$BOOTSTRAPPER_SIGN_PASSWORD" ]; then
  printf '%s' "$BOOTSTRAPPER_SIGN_PASSWORD" |
    setsid -w "$tool" "$@" -readpass "$descriptor" -in "$image" -out "$signed" 3<&0 </dev/null >"$log" 2>&1
else
  setsid -w "$tool" "$@" -in "$image" -out "$signed" </dev/null >"$log" 2>&1
fi
status=$?
if [ "$status" -ne 0 ] || [ ! -s "$signed" ]; then
  if grep -q -E "Wrong password|pass phrase|PIN incorrect|UI_process|PIN_LEN_RANGE|mac verify failure" "$log"; then
    [ -n "$BOOTSTRAPPER_SIGN_PASSWORD" ] ||
      fail "$what needs a password or PIN: put it in the environment variable BOOTSTRAPPER_SIGN_PASSWORD (or give release.sh --sign-password-fd)"
    fail "the password or PIN in BOOTSTRAPPER_SIGN_PASSWORD does not open $what"
  fi
  [ "$status" -eq 127 ] && fail "cannot run $tool (apt-get install osslsigncode)"
  fail "osslsigncode could not sign with $what: $(tool_says)"
fi

# The timestamp: each authority in the given order, in up to three rounds
# with a pause between them; the first that answers puts its countersignature in.
if [ -n "$timestamps" ]; then
  round=1 done=no
  while [ "$done" = no ] && [ "$round" -le 3 ]; do
    [ "$round" -gt 1 ] && sleep 2
    old_ifs=$IFS
    IFS=$newline
    for authority in $timestamps; do
      IFS=$old_ifs
      # A bounded wait: an authority that accepts and never answers cannot stop the build.
      if timeout 60 setsid -w "$tool" add -ts "$authority" -h sha256 -in "$signed" -out "$stamped" </dev/null >"$log" 2>&1 &&
        [ -s "$stamped" ]; then
        done=yes
        break
      fi
      rm -f "$stamped"
      reason=$(grep -m1 -E "HTTP failure|CURL failure|Connection refused|timed out|:error:|Failed" "$log" | sed 's/^[0-9A-F]*:error:[0-9A-F]*://')
      echo "timestamp authority $authority did not answer (round $round of 3): ${reason:-no reply within 60 s}" >&2
    done
    IFS=$old_ifs
    round=$((round + 1))
  done
  [ "$done" = yes ] || fail "no timestamp authority answered: $(printf '%s' "$timestamps" | tr '\n' ' ' | sed 's/ $//')"
  mv -f "$stamped" "$signed" || fail "cannot replace the signed image"
fi

mv -f "$signed" "$image" || fail "cannot replace the image"
set -- "$image" "$cafile"
[ -n "$timestamps" ] && set -- "$@" "$tsa_cafile"
BOOTSTRAPPER_OSSLSIGNCODE=$tool sh "$here/verify-signature.sh" "$@" >"$log" 2>&1 || fail "$(cat "$log")"
echo "signed and verified: $image"
