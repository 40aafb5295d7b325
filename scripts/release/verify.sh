# Sourced by scripts/release.sh: --verify IMAGE. Every check runs; the last
# line says what was checked, each check's verdict, and the whole verdict.

verify_usage="--verify takes $(option_list "$verify_option_table")"

verify_main() {
  image=$1
  shift
  archive="" setup="" cafile="" tsa_cafile="" expected_sha="" require="" tool="" inspector_given=""
  while [ $# -gt 0 ]; do
    case "$1" in
      --require-signature) require="--require-signature" && shift && continue ;;
    esac
    [ $# -ge 2 ] || problem "$1 needs a value"
    case "$1" in
      --archive) archive=$2 ;;
      --setup) setup=$2 ;;
      --sign-cafile) cafile=$2 && require=${require:-"--sign-cafile"} ;;
      --sign-tsa-cafile) tsa_cafile=$2 && require=${require:-"--sign-tsa-cafile"} ;;
      --sha256)
        expected_sha=$(printf '%s' "$2" | tr 'A-F' 'a-f')
        printf '%s' "$expected_sha" | grep -qx '[0-9a-f]\{64\}' || problem "--sha256 takes 64 hexadecimal digits, not '$2'" ;;
      --sign-tool) tool=$2 ;;
      --inspector) inspector_given=$2 ;;
      --report-json) report_json=$(absolute "$2") ;;
      *) problem "unknown option '$1' for --verify ($verify_usage)" ;;
    esac
    shift 2
  done
  [ -f "$image" ] || problem "--verify: '$image' is not a file"
  for pair in "--archive:$archive" "--setup:$setup" "--sign-cafile:$cafile" "--sign-tsa-cafile:$tsa_cafile"; do
    file=${pair#*:}
    [ -z "$file" ] || [ -f "$file" ] || problem "${pair%%:*}: '$file' does not exist"
  done
  trap 'remove_made' EXIT
  catch_signals
  make_tree bootstrapper-verify
  work=$build
  inspector=$(find_inspector "$inspector_given" "$work") || exit 2
  failures=0 checks="" summary=""
  verdict() {  # name, ok|FAILED|none, detail
    add_check "$1" "$2" "$3"
    summary="$summary${summary:+; }$1 $2${3:+ ($3)}"
    [ "$2" != FAILED ] || failures=$((failures + 1))
  }
  report=$work/report
  "$inspector" "$image" >"$report" 2>"$work/problems"
  status=$?
  if [ "$status" -eq 0 ]; then
    echo "verify: the image keeps every rule"
    verdict rules ok ""
  else
    sed 's/^/verify: /' "$work/problems" >&2
    verdict rules FAILED "$(grep -m1 '^error: ' "$work/problems" | sed 's/^error: //')"
  fi
  grep '^warning: ' "$report" | sed 's/^/verify: /' >&2

  # The record: the .sha256 beside the image, and a hash given.
  actual=$(sha256sum <"$image" | cut -d' ' -f1)
  sums=$image.sha256
  record=none
  if [ -f "$sums" ]; then
    record=ok
    if (cd "$(dirname "$image")" && sha256sum --quiet -c "$(basename "$sums")") >"$work/sums" 2>&1; then
      echo "verify: the image matches $(basename "$sums")"
      verdict record ok "$(basename "$sums")"
    else
      cat "$work/sums" >&2
      echo "verify: FAILED: the image does not match $sums" >&2
      verdict record FAILED "the image does not match $(basename "$sums")"
    fi
  fi
  if [ -n "$expected_sha" ]; then
    record=ok
    if [ "$actual" = "$expected_sha" ]; then
      echo "verify: the image has the sha256 given with --sha256"
      verdict "--sha256" ok ""
    else
      echo "verify: FAILED: the image's sha256 is $actual, not the $expected_sha given with --sha256" >&2
      verdict "--sha256" FAILED "the image's sha256 is $actual"
    fi
  fi
  [ "$record" != none ] || verdict record none "no .sha256 beside the image and no --sha256"

  # The signature: required when a CA file or --require-signature asks for one.
  signer="" stamp_time="" stamp_authority="" stamp_url=""
  if grep -q '^signature: none$' "$report"; then
    if [ -n "$require" ]; then
      echo "verify: FAILED: the image is not signed, and $require asks for a signature" >&2
      verdict signature FAILED "the image is not signed ($require asks for a signature)"
    else
      echo "verify: the image is not signed"
      verdict signature none "not signed, none asked for"
    fi
  elif env ${tool:+BOOTSTRAPPER_OSSLSIGNCODE="$tool"} bash "$root/cmake/verify-signature.sh" "$image" \
    "${cafile:-${SSL_CERT_FILE:-/etc/ssl/certs/ca-certificates.crt}}" ${tsa_cafile:+"$tsa_cafile"} >"$work/signature" 2>&1; then
    sed 's/^/verify: /' "$work/signature"
    line=$(cat "$work/signature")
    signer=$(printf '%s' "$line" | sed -n -e 's/.*, signer \(.*\); timestamp .*/\1/p' -e 's/.*, signer \(.*\): .*/\1/p' | head -n 1)
    against=${cafile:-the system bundle}
    verdict signature ok "signer $signer, against $against"
    if [ -n "$tsa_cafile" ]; then
      stamp_time=$(printf '%s' "$line" | sed -n 's/.*; timestamp \(.* GMT\) by .*/\1/p')
      stamp_authority=$(printf '%s' "$line" | sed -n 's/.*; timestamp .* GMT by \(.*\), verified against .*/\1/p')
      verdict timestamp ok "$stamp_time by $stamp_authority"
    fi
  else
    cat "$work/signature" >&2
    echo "verify: FAILED: the signature does not verify" >&2
    verdict signature FAILED "$(sed 's/^signature not verified: //' "$work/signature" | head -n 1)"
  fi
  [ -n "$tsa_cafile" ] || verdict timestamp none "not checked: no --sign-tsa-cafile"

  compare() {  # what, given file, report line prefix
    expected=$(sed -n "s/^$3: //p" "$report" | head -n 1)
    given_sha=$(sha256sum <"$2" | cut -d' ' -f1)
    if [ -z "$expected" ]; then
      echo "verify: FAILED: the report of the image holds no '$3'" >&2
      verdict "$1" FAILED "the image holds no $1"
    elif [ "$expected" = "$given_sha" ]; then
      echo "verify: the $1 in the image is $2 (sha256 $given_sha)"
      verdict "$1" ok "$2"
    else
      echo "verify: FAILED: the $1 in the image (sha256 $expected) is not $2 (sha256 $given_sha)" >&2
      verdict "$1" FAILED "not $2"
    fi
  }
  if [ -n "$archive" ]; then compare archive "$archive" "archive sha256"; else verdict archive none "not compared"; fi
  if [ -n "$setup" ]; then
    if grep -q '^route: patch' "$report"; then
      compare "setup patch" "$setup" "setup patch sha256"
    else
      compare "setup program" "$setup" "setup program sha256"
    fi
  else
    verdict "setup program" none "not compared"
  fi
  if [ "$failures" -eq 0 ]; then result=verified; else result=FAILED; fi
  if [ -n "$report_json" ]; then
    if [ "$failures" -eq 0 ]; then code=0; else code=1; fi
    cause=""
    [ "$code" -eq 0 ] || cause="verify $image: $summary: FAILED"
    reason=$(publish_json "$result" "$checks" "$code" "$cause" "$report") ||
      { json_written=yes; problem "--report-json: cannot write '$(one_line "$report_json")': $reason"; }
    json_written=yes
  fi
  if [ "$failures" -eq 0 ]; then
    echo "release.sh: verify $image: $summary: verified"
    exit 0
  fi
  echo "release.sh: verify $image: $summary: FAILED" >&2
  exit 1
}
