#!/bin/sh
# sign-image.sh IMAGE OPTION...: signs IMAGE in place with Authenticode
# (SHA-256), adds an RFC 3161 timestamp when authorities are named, and
# verifies the result. The key is one of
#   --cert FILE --key FILE       a certificate (PEM, with its chain) and its key file
#   --pkcs12 FILE                a PKCS#12 file holding the key and the chain
#   --pkcs11-module MODULE --pkcs11-key URI (--pkcs11-cert URI | --cert FILE)
#                                a key in a token, an HSM or a key service
# Other options: --chain FILE (the intermediate certificates, PEM, that go
# into the signature beside the signer's own: a certificate in a token, as
# public CAs issue them, comes without its chain), --cafile FILE (what the signature must verify against;
# default: the --cert file when it holds its own root, a self-signed
# certificate, else the system's bundle, $SSL_CERT_FILE or
# /etc/ssl/certs/ca-certificates.crt: a certificate from a public CA comes
# with its intermediates, whose root only the bundle holds), --time
# UNIX-SECONDS (fixed signing time), --name TEXT and --url URL (program name
# and address in the signature), --timestamp URL (repeatable: tried in
# order, in up to three rounds), --tsa-cafile FILE (what the timestamp must
# verify against; default: the system's bundle), --tool OSSLSIGNCODE.
#
# The key's password or the token's PIN, if any, is read from descriptor N
# with --password-fd N (a pipe; --password-source TEXT says where it came
# from in messages), else from the environment variable
# BOOTSTRAPPER_SIGN_PASSWORD (a build with cmake alone). It reaches
# osslsigncode through a pipe that the tool reads as a file (-readpass
# /dev/fd/3), never its command line, its environment or a file.
# osslsigncode runs without a terminal and with an empty standard input, so
# it can never stop to prompt. On any failure, and when TERM, INT, HUP or
# PIPE stops it, the image is deleted and one line says why: no build leaves
# an image that was meant to be signed and is not.
set -f  # no option value is a pattern: a URL may hold '?' or '*'
here=$(cd "$(dirname "$0")" && pwd)
image=$1
shift
tool=osslsigncode cert="" key="" pkcs12="" module="" key_uri="" cert_uri="" cafile="" time="" name="" url=""
tsa_cafile="" timestamps="" what="" password_fd="" source="" chain=""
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
    --chain) chain=$2 ;;
    --time) time=$2 ;;
    --name) name=$2 ;;
    --url) url=$2 ;;
    --timestamp) timestamps="$timestamps$2$newline" ;;
    --tsa-cafile) tsa_cafile=$2 ;;
    --tool) tool=$2 ;;
    --password-fd) password_fd=$2 ;;
    --password-source) source=$2 ;;
    *) echo "sign-image.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done

signed="$image.signed" stamped="$image.stamped"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/sign-image.XXXXXX") || exit 1
log=$scratch/osslsigncode.log
child=""
fail() {
  rm -f "$image" "$signed" "$stamped"
  echo "signing failed: $*; the image was deleted: $image" >&2
  exit 1
}
# Stopped: osslsigncode runs in a session of its own (no terminal to prompt
# on), so it is ended here, with what it was writing. It is also told to die
# with this script (setpriv --pdeathsig), so that a SIGKILL of the build
# leaves no signing running on a tree that is gone.
stopped() {
  trap '' INT TERM HUP PIPE
  if [ -n "$child" ]; then
    kill -TERM "-$child" 2>/dev/null || kill -TERM "$child" 2>/dev/null
    wait "$child" 2>/dev/null
  fi
  rm -rf "$scratch"
  rm -f "$image" "$signed" "$stamped"
  echo "signing stopped by SIG$1; the image was deleted: $image" >&2 || true
  exit "$2"
}
trap 'rm -rf "$scratch"' EXIT
trap 'stopped HUP 129' HUP
trap 'stopped INT 130' INT
trap 'stopped PIPE 141' PIPE
trap 'stopped TERM 143' TERM
# Runs a command in the background and waits for it, so that a signal is
# handled at once rather than when the command ends.
run() {
  "$@" &
  child=$!
  wait "$child"
  status=$?
  child=""
  return "$status"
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
bundle=${SSL_CERT_FILE:-/etc/ssl/certs/ca-certificates.crt}
# A file that holds a self-signed certificate holds its own root.
holds_root() {
  openssl crl2pkcs7 -nocrl -certfile "$1" 2>/dev/null | openssl pkcs7 -print_certs -noout 2>/dev/null |
    awk '/^subject=/ { subject = substr($0, 9) } /^issuer=/ && substr($0, 8) == subject { found = 1 } END { exit !found }'
}
cafile_given=$cafile
if [ -z "$cafile" ]; then
  if [ -n "$cert" ] && holds_root "$cert"; then cafile=$cert; else cafile=$bundle; fi
fi
[ -n "$tsa_cafile" ] || tsa_cafile=$bundle
# The checks after signing trust only the roots of a given CA file: an
# intermediate there would complete a chain that the signature itself lacks,
# and the image would pass here and fail where only the root is known.
trusted=$cafile
if [ "$cafile" != "$bundle" ]; then
  trusted=$scratch/roots.pem
  : >"$trusted"
  awk -v dir="$scratch" '/-----BEGIN CERTIFICATE-----/ { n++; f = dir "/ca-" n ".pem" } f { print > f }
    /-----END CERTIFICATE-----/ { close(f); f = "" }' "$cafile"
  # Numbered, not a pattern: this script takes no pattern (set -f).
  number=1
  while [ -f "$scratch/ca-$number.pem" ]; do
    certificate=$scratch/ca-$number.pem
    number=$((number + 1))
    subject=$(openssl x509 -in "$certificate" -noout -subject -nameopt RFC2253 2>/dev/null | sed 's/^subject=//')
    issuer=$(openssl x509 -in "$certificate" -noout -issuer -nameopt RFC2253 2>/dev/null | sed 's/^issuer=//')
    [ -n "$subject" ] && [ "$subject" = "$issuer" ] && cat "$certificate" >>"$trusted"
    rm -f "$certificate"
  done
  # A file of intermediates alone, or not PEM: taken as it is.
  [ -s "$trusted" ] || trusted=$cafile
fi
[ -n "$chain" ] && set -- "$@" -ac "$chain"
set -- sign "$@" -h sha256
[ -n "$time" ] && set -- "$@" -time "$time"
[ -n "$name" ] && set -- "$@" -n "$name"
[ -n "$url" ] && set -- "$@" -i "$url"
descriptor=/dev/fd/3
[ -e /dev/fd ] || descriptor=/proc/self/fd/3

# The secret stays in this shell's memory: it is not exported, so no child
# has it in its environment.
secret="" source_text="the password or PIN in BOOTSTRAPPER_SIGN_PASSWORD"
if [ -n "$password_fd" ]; then
  secret=$(cat <&"$password_fd") || exit 1
  source_text="the password or PIN ${source:-read from descriptor $password_fd}"
else
  secret=${BOOTSTRAPPER_SIGN_PASSWORD-}
fi
rm -f "$signed" "$stamped"
if [ -n "$secret" ]; then
  # A background pipeline, so that its last process is the one waited for.
  printf '%s' "$secret" | setsid -w setpriv --pdeathsig KILL "$tool" "$@" -readpass "$descriptor" -in "$image" -out "$signed" 3<&0 </dev/null >"$log" 2>&1 &
  child=$!
  wait "$child"
  status=$?
  child=""
  [ "$status" -eq 0 ]
else
  run setsid -w setpriv --pdeathsig KILL "$tool" "$@" -in "$image" -out "$signed" </dev/null >"$log" 2>&1
fi
status=$?
secret=""
if [ "$status" -ne 0 ] || [ ! -s "$signed" ]; then
  if grep -q -E "Wrong password|pass phrase|PIN incorrect|UI_process|PIN_LEN_RANGE|mac verify failure" "$log"; then
    [ "$source_text" != "the password or PIN in BOOTSTRAPPER_SIGN_PASSWORD" ] || [ -n "${BOOTSTRAPPER_SIGN_PASSWORD-}" ] ||
      fail "$what needs a password or PIN: put it in the environment variable BOOTSTRAPPER_SIGN_PASSWORD (or give release.sh --sign-password-fd)"
    fail "$source_text does not open $what"
  fi
  [ "$status" -eq 127 ] && fail "cannot run $tool (apt-get install osslsigncode)"
  fail "osslsigncode could not sign with $what: $(tool_says)"
fi

# The signature checked before any authority is asked for a timestamp: a
# certificate that is expired or not for code signing (which signing itself
# does not look at) is refused on osslsigncode's own words.
if [ -n "$timestamps" ]; then
  if ! run env BOOTSTRAPPER_OSSLSIGNCODE="$tool" sh "$here/verify-signature.sh" "$signed" "$trusted" >"$log" 2>&1; then
    hint=""
    [ -n "$cafile_given" ] ||
      hint=" (no BOOTSTRAPPER_SIGN_CAFILE was given, so the check used $cafile: name the root that issued the certificate with it)"
    fail "$(sed -e "s|$signed|$image|g" -e "s|$trusted|$cafile|g" "$log")$hint; no timestamp was asked for"
  fi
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
      if run timeout 60 setsid -w setpriv --pdeathsig KILL "$tool" add -ts "$authority" -h sha256 -in "$signed" -out "$stamped" </dev/null >"$log" 2>&1 &&
        [ -s "$stamped" ]; then
        done=yes
        echo "timestamp from $authority"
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
set -- "$image" "$trusted"
[ -n "$timestamps" ] && set -- "$@" "$tsa_cafile"
if ! run env BOOTSTRAPPER_OSSLSIGNCODE="$tool" sh "$here/verify-signature.sh" "$@" >"$log" 2>&1; then
  hint=""
  if [ -z "$cafile_given" ] && ! grep -q "timestamp" "$log"; then
    hint=" (no BOOTSTRAPPER_SIGN_CAFILE was given, so the check used $cafile: name the root that issued the certificate with it)"
  fi
  fail "$(sed "s|$trusted|$cafile|g" "$log")$hint"
fi
echo "signed and $(sed "s|$trusted|$cafile|g" "$log")"
