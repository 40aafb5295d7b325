# Sourced by scripts/release.sh: --verify IMAGE. Every check runs; the last
# line says what was checked, each check's verdict, and the whole verdict.

verify_usage="--verify takes $(option_list "$verify_option_table")"

# A fact of the inspector's JSON report, as jq prints it (strings raw).
fact() { jq -r "$1" "$facts"; }

# Why RECORD (sha256sum format) is not the record of the image NAME whose
# sha256 is HASH, or nothing when it is: one line, "HASH  NAME" (or
# "HASH *NAME", sha256sum's binary mode), naming this image by its own name
# and giving its hash. sha256sum -c would check whatever file the record names.
record_problem() {
  lines=$(wc -l <"$1")
  line=$(head -n 1 "$1")
  recorded_hash=$(printf '%s' "$line" | cut -c1-64 | tr 'A-F' 'a-f')
  recorded_name=$(printf '%s' "$line" | cut -c67-)
  case "$line" in
    ????????????????????????????????????????????????????????????????"  "* | \
      ????????????????????????????????????????????????????????????????" *"*) ;;
    *) recorded_name="" ;;
  esac
  if [ "$lines" -ne 1 ] || [ -z "$recorded_name" ] || ! printf '%s' "$recorded_hash" | grep -qx '[0-9a-f]\{64\}'; then
    echo "$(basename "$1") is not one line of a sha256 and the image's name"
  elif [ "$recorded_name" != "$2" ]; then
    echo "$(basename "$1") is the record of '$recorded_name', not of this image '$2'"
  elif [ "$recorded_hash" != "$3" ]; then
    echo "verify: the image's sha256 is $3, $(basename "$1") says $recorded_hash" >&2
    echo "the image does not match $(basename "$1")"
  fi
}

verify_main() {
  image=$1
  shift
  archive="" setup="" cafile="" tsa_cafile="" expected_sha="" require="" inspector_given=""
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
      --sign-tool) ;;  # taken as before; the inspector verifies the signatures itself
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
  # The inspector decides on the image's bytes: its rules, and every
  # signature in it (the primary one and each nested one), verified against
  # the roots given or the system's bundle. Its JSON report holds the facts
  # (tools/image_inspector/json_report.h); its text report feeds --report-json.
  report=$work/report facts=$work/inspection.json
  # (A system without the bundle verifies nothing: a signed image fails.)
  trust=${cafile:-${SSL_CERT_FILE:-/etc/ssl/certs/ca-certificates.crt}}
  [ -f "$trust" ] || trust=""
  "$inspector" --json "$facts" ${trust:+--sign-cafile "$trust"} ${trust:+${tsa_cafile:+--sign-tsa-cafile "$tsa_cafile"}} \
    "$image" >"$report" 2>"$work/problems"
  if [ ! -s "$facts" ] || ! fact '.image_sha256' >/dev/null 2>&1; then
    problem "--verify: the inspector could not read '$image': $(grep -m1 '^error: ' "$work/problems" | sed 's/^error: //')"
  fi
  if [ "$(fact '.rules_kept')" = true ]; then
    echo "verify: the image keeps every rule"
    verdict rules ok ""
  else
    fact '.problems[]' | sed 's/^/verify: error: /' >&2
    verdict rules FAILED "$(fact '.problems[0]')"
  fi
  fact '.warnings[]' | sed 's/^/verify: warning: /' >&2
  # A file that is no PE32 image has that as its one problem.

  # The record: the .sha256 beside the image must be this image's, under
  # this image's name; and a hash given.
  actual=$(fact '.image_sha256')
  sums=$image.sha256
  record=none
  if [ -f "$sums" ]; then
    record=ok
    name=$(basename "$image")
    cause=$(record_problem "$sums" "$name" "$actual")
    if [ -z "$cause" ]; then
      echo "verify: the image matches $(basename "$sums")"
      verdict record ok "$(basename "$sums")"
    else
      echo "verify: FAILED: $cause" >&2
      verdict record FAILED "$cause"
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

  # The signatures: required when a CA file or --require-signature asks for
  # one; the primary one is what Windows shows, and every one must verify.
  signer="" stamp_time="" stamp_authority="" stamp_url=""
  against=${cafile:-the system bundle}
  count=$(fact '.signatures | length')
  if [ "$(fact '.certificate_table.present')" != true ]; then
    if [ -n "$require" ]; then
      echo "verify: FAILED: the image is not signed, and $require asks for a signature" >&2
      verdict signature FAILED "the image is not signed ($require asks for a signature)"
    else
      echo "verify: the image is not signed"
      verdict signature none "not signed, none asked for"
    fi
  else
    fact '.signatures[] | "signature \(.index) (\(if .nested then "nested" else "primary" end)): signer \(.signer // "unnamed") (\(.digest_algorithm // "unknown"))\(if .timestamp.present then ", timestamp \(.timestamp.time) by \(.timestamp.authority)" else "" end): \(if .verified then "verified" else "FAILED: \(.error // "not verified")" end)"' |
      sed 's/^/verify: /'
    signer=$(fact '.signatures[0].signer // empty')
    named=$(fact '[.signatures[1:][] | "nested signer \(.signer // "unnamed")"] | join("; ")')
    if [ "$(fact '.signatures_verified')" = true ]; then
      echo "verify: signature verified against $trust, signer $signer${named:+; $named}"
      verdict signature ok "signer $signer, against $against${named:+; $named}"
    else
      cause=$(fact 'if .signatures_checked then null else "no roots to verify it against (no --sign-cafile, and no system bundle)" end // first(.signatures[] | select(.verified | not) | "signature \(.index) (\(if .nested then "nested" else "primary" end), signer \(.signer // "unnamed")): \(.error // "not verified")") // (.problems[0] // "the certificate table cannot be read")')
      cause="$image does not verify against ${trust:-no roots}: $cause"
      echo "verify: FAILED: $cause" >&2
      verdict signature FAILED "$cause"
    fi
    if [ -n "$tsa_cafile" ] && [ "$count" -gt 0 ]; then
      stamp_time=$(fact '.signatures[0].timestamp.time // empty')
      stamp_authority=$(fact '.signatures[0].timestamp.authority // empty')
      if [ "$(fact '.signatures[0].timestamp.verified')" = true ]; then
        verdict timestamp ok "$stamp_time by $stamp_authority"
      elif [ "$(fact '.signatures[0].timestamp.present')" = true ]; then
        verdict timestamp FAILED "the timestamp does not verify against $tsa_cafile: $(fact '.signatures[0].timestamp.error // empty')"
      else
        verdict timestamp FAILED "the primary signature holds no timestamp"
      fi
    fi
  fi
  [ -n "$tsa_cafile" ] || verdict timestamp none "not checked: no --sign-tsa-cafile"

  compare() {  # what, given file, jq path of the sha256 in the inspector's facts
    expected=$(fact "$3 // empty")
    given_sha=$(sha256sum <"$2" | cut -d' ' -f1)
    if [ -z "$expected" ]; then
      echo "verify: FAILED: the image holds no $1" >&2
      verdict "$1" FAILED "the image holds no $1"
    elif [ "$expected" = "$given_sha" ]; then
      echo "verify: the $1 in the image is $2 (sha256 $given_sha)"
      verdict "$1" ok "$2"
    else
      echo "verify: FAILED: the $1 in the image (sha256 $expected) is not $2 (sha256 $given_sha)" >&2
      verdict "$1" FAILED "not $2"
    fi
  }
  if [ -n "$archive" ]; then compare archive "$archive" .archive.sha256; else verdict archive none "not compared"; fi
  if [ -n "$setup" ]; then
    if [ "$(fact '.route')" = patch ]; then
      compare "setup patch" "$setup" .setup_patch_sha256
    else
      compare "setup program" "$setup" .setup_program.sha256
    fi
  else
    verdict "setup program" none "not compared"
  fi
  if [ "$failures" -eq 0 ]; then result=verified; else result=FAILED; fi
  if [ -n "$report_json" ]; then
    if [ "$failures" -eq 0 ]; then code=0; else code=1; fi
    cause=""
    [ "$code" -eq 0 ] || cause="verify $image: $summary: FAILED"
    signatures_json=$(jq -c .signatures "$facts" 2>/dev/null) || signatures_json=""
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
