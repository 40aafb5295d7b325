# Sourced by scripts/release.sh: the one table of options. Parsing, the help
# text and the build's messages in the words of these options all come from
# it. A build's options become its settings (one -DNAME=VALUE each, kept in
# an array, so that no value is split); the secret never becomes a setting
# or an exported variable.

# option^value^setting^kind^help. Kinds: input (a file read by the build,
# checked here first), path (a file this script writes), text, flag, and
# the few with a rule of their own (key, elevation, uri, timestamp, tool, fd,
# out).
release_option_table='--archive^FILE^BOOTSTRAPPER_ARCHIVE^input^the product archive; required
--setup^FILE^BOOTSTRAPPER_SETUP^input^the setup program, or the patch on the patch route; required
--route^cabinet|plain|patch^BOOTSTRAPPER_SETUP_ROUTE^text^required
--version^A.B.C.D^BOOTSTRAPPER_VERSION^text^four numbers of 0 to 65535; required
--archive-name^NAME^BOOTSTRAPPER_ARCHIVE_NAME^text^the archive'"'"'s name in the image
--key^NAME=VALUE^BOOTSTRAPPER_EXTRA_KEY_[1-4]^key^a build-defined key, up to four
--company^TEXT^BOOTSTRAPPER_COMPANY_NAME^text^
--description^TEXT^BOOTSTRAPPER_FILE_DESCRIPTION^text^
--internal-name^TEXT^BOOTSTRAPPER_INTERNAL_NAME^text^
--copyright^TEXT^BOOTSTRAPPER_LEGAL_COPYRIGHT^text^
--product-name^TEXT^BOOTSTRAPPER_PRODUCT_NAME^text^
--setup-elevation^required^BOOTSTRAPPER_SETUP_ELEVATION^elevation^accept a setup program that asks for elevation
--sign-cert^FILE^BOOTSTRAPPER_SIGN_CERT^input^a certificate (PEM, with its chain), with --sign-key
--sign-key^FILE^BOOTSTRAPPER_SIGN_KEY^input^its key file
--sign-pkcs12^FILE^BOOTSTRAPPER_SIGN_PKCS12^input^a PKCS#12 file holding the key and the chain
--sign-pkcs11-module^FILE^BOOTSTRAPPER_SIGN_PKCS11_MODULE^input^the PKCS#11 module of a token
--sign-pkcs11-key^URI^BOOTSTRAPPER_SIGN_PKCS11_KEY^uri^the key in the token
--sign-pkcs11-cert^URI^BOOTSTRAPPER_SIGN_PKCS11_CERT^uri^its certificate in the token
--sign-chain^FILE^BOOTSTRAPPER_SIGN_CHAIN^input^the intermediate certificates (PEM) that go into the signature
--sign-password-fd^N^^fd^read the password or PIN from descriptor N (a pipe)
--sign-timestamp^URL^BOOTSTRAPPER_SIGN_TIMESTAMP^timestamp^an RFC 3161 authority; again for fallbacks
--sign-tsa-cafile^FILE^BOOTSTRAPPER_SIGN_TSA_CAFILE^input^what the timestamp must verify against
--sign-name^TEXT^BOOTSTRAPPER_SIGN_NAME^text^the program'"'"'s name in the signature
--sign-url^URL^BOOTSTRAPPER_SIGN_URL^text^the program'"'"'s address in the signature
--sign-cafile^FILE^BOOTSTRAPPER_SIGN_CAFILE^input^what the signature must verify against
--sign-time^UNIX-SECONDS^BOOTSTRAPPER_SIGN_TIME^text^a fixed signing time
--sign-tool^OSSLSIGNCODE^BOOTSTRAPPER_OSSLSIGNCODE^tool^the osslsigncode to run
--verbose^^^flag^show the build'"'"'s log as it is written
--log^FILE^^path^keep the build'"'"'s log
--report-json^FILE^^path^the report as JSON, written on every outcome
--out^DIR|IMAGE.exe^^out^DIR/bootstrapper.exe, or the image'"'"'s name; required'

# --verify IMAGE and its options.
verify_option_table='--archive^FILE^^input^the archive it must hold
--setup^FILE^^input^the setup program (or patch) it must hold
--sha256^HEX^^text^the image'"'"'s SHA-256
--sign-cafile^FILE^^input^what the signature must verify against
--sign-tsa-cafile^FILE^^input^what the timestamp must verify against
--require-signature^^^flag^fail an unsigned image
--sign-tool^OSSLSIGNCODE^^text^the osslsigncode to run
--inspector^FILE^^text^a copy of build/bin/image_inspector
--report-json^FILE^^path^the report as JSON, written on every outcome'

# option_row TABLE OPTION: sets row_value, row_setting, row_kind; fails for
# an option the table does not hold.
option_row() {
  local name help
  while IFS='^' read -r name row_value row_setting row_kind help; do
    [ "$name" = "$2" ] && return 0
  done <<<"$1"
  return 1
}

# usage_line HEAD TABLE: HEAD and each option of TABLE in brackets, wrapped
# between options at 100 columns.
usage_line() {
  local line="  $1" name value setting kind help group
  while IFS='^' read -r name value setting kind help; do
    group="[$name${value:+ $value}]"
    if [ $((${#line} + ${#group})) -ge 100 ]; then
      printf '%s\n' "$line"
      line="     "
    fi
    line="$line $group"
  done <<<"$2"
  printf '%s\n' "$line"
}
# option_list TABLE: the options of TABLE, comma-separated, for messages.
option_list() {
  local name rest list=""
  while IFS='^' read -r name rest; do list="${list:+$list, }$name"; done <<<"$1"
  printf '%s' "$list"
}

# The usage, from the tables.
usage() {
  local name value setting kind help
  echo "usage:"
  usage_line "scripts/release.sh" "$release_option_table"
  usage_line "scripts/release.sh --verify IMAGE" "$verify_option_table"
  echo "options:"
  while IFS='^' read -r name value setting kind help; do
    printf '  %-36s %s\n' "$name${value:+ $value}" "$help"
  done <<<"$release_option_table"
  echo "options of --verify:"
  while IFS='^' read -r name value setting kind help; do
    printf '  %-36s %s\n' "$name${value:+ $value}" "$help"
  done <<<"$verify_option_table"
  echo "The password or PIN comes from --sign-password-fd N or BOOTSTRAPPER_SIGN_PASSWORD, never the command line."
}

out="" verbose=no log_given="" report_json="" timestamps=""
secret="" secret_source="" sign_cert="" sign_pkcs12="" sign_pkcs11_cert=""
archive_file="" setup_file="" inputs=()
settings=()
add() { settings+=("-D$1=$2"); }
given() {
  local setting
  for setting in "${settings[@]}"; do [[ $setting == "-D$1="* ]] && return 0; done
  return 1
}

# A path said on one line: a newline or tab as \n or \t.
one_line() {
  local text=$1
  text=${text//$'\n'/\\n}
  printf '%s' "${text//$'\t'/\\t}"
}

# check_input OPTION FILE: a file the build reads, refused with its true
# cause: missing, a FIFO or other special file, a directory, unreadable, or
# a name that the build's settings cannot carry.
check_input() {
  local option=$1 file=$2 said error
  said=$(one_line "$file")
  case "$file" in *$'\n'* | *$'\r'*)
    problem "$option: '$said' holds a line break, which no build setting can carry: rename the file or link it under a plain name" ;;
  esac
  if [ -L "$file" ] && [ ! -e "$file" ]; then problem "$option: '$said' is a symbolic link to nothing"; fi
  [ -e "$file" ] || problem "$option: '$said' does not exist"
  [ ! -d "$file" ] || problem "$option: '$said' is a directory, not a file"
  [ ! -p "$file" ] || problem "$option: '$said' is a FIFO (a named pipe), not a file: give the file itself"
  [ -f "$file" ] || problem "$option: '$said' is not a regular file"
  error=$( (: <"$file") 2>&1) || problem "$option: '$said' cannot be read: ${error##*: }"
}

# Every input file given, in the order given: OPTION FILE pairs.
check_inputs() {
  local i
  for ((i = 0; i < ${#inputs[@]}; i += 2)); do check_input "${inputs[i]}" "${inputs[i + 1]}"; done
}

# The four build-defined keys, in order. A --key whose NAME is one of them
# replaces it; another NAME takes the first key that no --key has replaced.
keys=(ProductFamily=Kolvex BuildChannel=stable SourceRevision=unknown BuildKind=developer)
keys_set=("" "" "" "")
set_key() {
  local name slot="" i
  case "$1" in *=*) ;; *) problem "--key needs NAME=VALUE, not '$1'" ;; esac
  name=${1%%=*}
  for i in 0 1 2 3; do [ "${keys[i]%%=*}" != "$name" ] || slot=$i; done
  if [ -z "$slot" ]; then
    for i in 3 2 1 0; do [ -n "${keys_set[i]}" ] || slot=$i; done
  fi
  [ -n "$slot" ] || problem "--key: at most four keys; '$1' is one too many"
  [ -z "${keys_set[slot]}" ] || problem "--key: '$1' replaces the key that an earlier --key already set ('${keys_set[slot]}')"
  keys_set[slot]=$1 keys[slot]=$1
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

# take_option OPTION VALUE: one option of a build, by its kind in the table.
take_option() {
  local name=$1 value=$2 row_value row_setting row_kind
  option_row "$release_option_table" "$name" || usage_problem "unknown option '$name'"
  case "$row_kind" in
    input)
      inputs+=("$name" "$value")
      value=$(absolute "$value")
      case "$name" in
        --archive) archive_file=$value ;;
        --setup) setup_file=$value ;;
        --sign-cert) sign_cert=$value ;;
        --sign-pkcs12) sign_pkcs12=$value ;;
      esac
      add "$row_setting" "$value" ;;
    text) add "$row_setting" "$value" ;;
    key) set_key "$value" ;;
    elevation)
      [ "$value" = required ] || problem "--setup-elevation takes 'required', not '$value'"
      add "$row_setting" required ;;
    uri)
      # The PIN never reaches a command line or a setting.
      case "${value,,}" in *pin-value=* | *pin-source=*)
        problem "$name: the URI holds a PIN (pin-value= or pin-source=); leave it out and give the PIN with" \
          "--sign-password-fd N or in BOOTSTRAPPER_SIGN_PASSWORD" ;;
      esac
      [ "$name" != --sign-pkcs11-cert ] || sign_pkcs11_cert=$value
      add "$row_setting" "$value" ;;
    # Each one lengthens the list; the last setting of it counts.
    timestamp)
      timestamps="${timestamps:+$timestamps;}$value"
      add "$row_setting" "$timestamps" ;;
    tool)
      case "$value" in
        */*) add "$row_setting" "$(absolute "$value")" ;;
        *) add "$row_setting" "$(command -v "$value" || echo "$value")" ;;
      esac ;;
    fd) read_secret_from "$value" ;;
    out)
      case "$value" in *$'\n'* | *$'\r'*)
        problem "--out: '$(one_line "$value")' holds a line break; the image's name would not be the one asked for" ;;
      esac
      out=$value ;;
    path)
      case "$value" in *$'\n'* | *$'\r'*) problem "$name: '$(one_line "$value")' holds a line break" ;; esac
      case "$name" in
        --log) log_given=$(absolute "$value") ;;
        --report-json) report_json=$(absolute "$value") ;;
      esac ;;
  esac
}

parse_build_options() {
  local required i row_value row_setting row_kind
  while [ $# -gt 0 ]; do
    case "$1" in
      --*) ;;
      *) usage_problem "'$1' is not an option" ;;
    esac
    option_row "$release_option_table" "$1" || usage_problem "unknown option '$1'"
    if [ "$row_kind" = flag ]; then
      verbose=yes
      shift
      continue
    fi
    [ $# -ge 2 ] || problem "$1 needs a value"
    take_option "$1" "$2"
    shift 2
  done
  for required in --archive:ARCHIVE --setup:SETUP --route:SETUP_ROUTE --version:VERSION; do
    given "BOOTSTRAPPER_${required#*:}" || usage_problem "${required%%:*} is missing"
  done
  [ -n "$out" ] || usage_problem "--out is missing"
  for i in 0 1 2 3; do add "BOOTSTRAPPER_EXTRA_KEY_$((i + 1))" "${keys[i]}"; done
  case "${keys_set[*]}" in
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
