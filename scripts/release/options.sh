# Sourced by scripts/release.sh: the options of a build, turned into the
# build's settings (one -DNAME=VALUE per line), and the secret, which never
# becomes a setting or an exported variable.

out="" verbose=no log_given="" report_json="" settings="" timestamps=""
secret="" secret_source="" sign_cert="" sign_pkcs12="" sign_pkcs11_cert=""
add() { settings="$settings
-D$1=$2"; }
given() { printf "%s\n" "$settings" | grep -q "^-D$1="; }

# The four build-defined keys, in order. A --key whose NAME is one of them
# replaces it; another NAME takes the first key that no --key has replaced.
key_1=ProductFamily=Kolvex key_2=BuildChannel=stable key_3=SourceRevision=unknown key_4=BuildKind=developer
set_1="" set_2="" set_3="" set_4=""
set_key() {
  case "$1" in *=*) ;; *) problem "--key needs NAME=VALUE, not '$1'" ;; esac
  name=${1%%=*}
  slot=""
  for i in 1 2 3 4; do
    eval "default=\$key_$i"
    [ "${default%%=*}" = "$name" ] && slot=$i
  done
  if [ -z "$slot" ]; then
    # Counting down, so that the last free slot seen is the first one.
    for i in 4 3 2 1; do
      eval "taken=\$set_$i"
      [ -z "$taken" ] && slot=$i
    done
  fi
  [ -n "$slot" ] || problem "--key: at most four keys; '$1' is one too many"
  eval "taken=\$set_$slot"
  [ -z "$taken" ] || problem "--key: '$1' replaces the key that an earlier --key already set ('$taken')"
  eval "set_$slot=\$1 key_$slot=\$1"
}

# Reads the secret from descriptor N (a pipe) into this shell's memory.
read_secret_from() {
  case "$1" in
    0 | [3-9]) ;;
    *) problem "--sign-password-fd takes a descriptor, 0 or 3 to 9, not '$1'" ;;
  esac
  [ ! -t "$1" ] || problem "--sign-password-fd $1 is a terminal; give the password through a pipe"
  secret=$(cat <&"$1" 2>/dev/null) && [ -n "$secret" ] ||
    problem "--sign-password-fd $1: no password could be read from descriptor $1"
  secret_source="read from --sign-password-fd $1"
}

sign_option() {
  case "$1" in
    --sign-cert) sign_cert=$(absolute "$2") && add BOOTSTRAPPER_SIGN_CERT "$sign_cert" ;;
    --sign-key) add BOOTSTRAPPER_SIGN_KEY "$(absolute "$2")" ;;
    --sign-pkcs12) sign_pkcs12=$(absolute "$2") && add BOOTSTRAPPER_SIGN_PKCS12 "$sign_pkcs12" ;;
    --sign-pkcs11-module) add BOOTSTRAPPER_SIGN_PKCS11_MODULE "$(absolute "$2")" ;;
    --sign-pkcs11-key) add BOOTSTRAPPER_SIGN_PKCS11_KEY "$2" ;;
    --sign-pkcs11-cert) sign_pkcs11_cert=$2 && add BOOTSTRAPPER_SIGN_PKCS11_CERT "$2" ;;
    --sign-cafile) add BOOTSTRAPPER_SIGN_CAFILE "$(absolute "$2")" ;;
    --sign-time) add BOOTSTRAPPER_SIGN_TIME "$2" ;;
    # Each one lengthens the list; the last setting of it counts.
    --sign-timestamp)
      timestamps="${timestamps:+$timestamps;}$2"
      add BOOTSTRAPPER_SIGN_TIMESTAMP "$timestamps" ;;
    --sign-tsa-cafile) add BOOTSTRAPPER_SIGN_TSA_CAFILE "$(absolute "$2")" ;;
    --sign-name) add BOOTSTRAPPER_SIGN_NAME "$2" ;;
    --sign-url) add BOOTSTRAPPER_SIGN_URL "$2" ;;
    --sign-tool)
      case "$2" in
        */*) add BOOTSTRAPPER_OSSLSIGNCODE "$(absolute "$2")" ;;
        *) add BOOTSTRAPPER_OSSLSIGNCODE "$(command -v "$2" || echo "$2")" ;;
      esac ;;
    --sign-password-fd) read_secret_from "$2" ;;
    *) usage_problem "unknown option '$1'" ;;
  esac
}

parse_build_options() {
  while [ $# -gt 0 ]; do
    case "$1" in
      --verbose) verbose=yes && shift && continue ;;
      --*) [ $# -ge 2 ] || problem "$1 needs a value" ;;
      *) usage_problem "'$1' is not an option" ;;
    esac
    case "$1" in
      --archive) add BOOTSTRAPPER_ARCHIVE "$(absolute "$2")" ;;
      --archive-name) add BOOTSTRAPPER_ARCHIVE_NAME "$2" ;;
      --setup) add BOOTSTRAPPER_SETUP "$(absolute "$2")" ;;
      --route) add BOOTSTRAPPER_SETUP_ROUTE "$2" ;;
      --setup-elevation)
        [ "$2" = required ] || problem "--setup-elevation takes 'required', not '$2'"
        add BOOTSTRAPPER_SETUP_ELEVATION required ;;
      --version) add BOOTSTRAPPER_VERSION "$2" ;;
      --company) add BOOTSTRAPPER_COMPANY_NAME "$2" ;;
      --description) add BOOTSTRAPPER_FILE_DESCRIPTION "$2" ;;
      --internal-name) add BOOTSTRAPPER_INTERNAL_NAME "$2" ;;
      --copyright) add BOOTSTRAPPER_LEGAL_COPYRIGHT "$2" ;;
      --product-name) add BOOTSTRAPPER_PRODUCT_NAME "$2" ;;
      --key) set_key "$2" ;;
      --sign-*) sign_option "$1" "$2" ;;
      --out) out=$2 ;;
      --log) log_given=$(absolute "$2") ;;
      --report-json) report_json=$(absolute "$2") ;;
      *) usage_problem "unknown option '$1'" ;;
    esac
    shift 2
  done
  for required in --archive:ARCHIVE --setup:SETUP --route:SETUP_ROUTE --version:VERSION; do
    given "BOOTSTRAPPER_${required#*:}" || usage_problem "${required%%:*} is missing"
  done
  [ -n "$out" ] || usage_problem "--out is missing"
  for i in 1 2 3 4; do
    eval "add BOOTSTRAPPER_EXTRA_KEY_$i \"\$key_$i\""
  done
  case "$set_1$set_2$set_3$set_4" in
    *SourceRevision=*) ;;
    *) warn "no --key SourceRevision=...: the image's version record says SourceRevision=unknown; give the" \
      "revision the release was built from, for instance --key SourceRevision=\$(git rev-parse HEAD)" ;;
  esac
  # A secret in the environment is taken into this shell's memory and out
  # of the environment that every process of the build would inherit.
  if [ -z "$secret_source" ] && [ -n "${BOOTSTRAPPER_SIGN_PASSWORD-}" ]; then
    secret=$BOOTSTRAPPER_SIGN_PASSWORD
    secret_source="in the environment variable BOOTSTRAPPER_SIGN_PASSWORD"
  fi
  unset BOOTSTRAPPER_SIGN_PASSWORD
}
