# Sourced by scripts/release.sh: the report for CI as JSON (--report-json),
# made from the inspector's report and the verdicts of the checks, and
# written on every outcome: released or verified, failed, refused, stopped.

# A JSON string: backslash and quotation mark escaped, newline, carriage
# return and tab as \n, \r and \t, every other control character as \u00XX.
json_string() {
  local text=$1 code character
  text=${text//\\/\\\\}
  text=${text//\"/\\\"}
  text=${text//$'\n'/\\n}
  text=${text//$'\r'/\\r}
  text=${text//$'\t'/\\t}
  for code in {1..31}; do
    printf -v character "\\x$(printf '%02x' "$code")"
    [[ $text == *"$character"* ]] || continue
    text=${text//"$character"/$(printf '\\u%04x' "$code")}
  done
  printf '"%s"' "$text"
}
json_or_null() { if [ -n "$1" ]; then json_string "$1"; else printf 'null'; fi; }
# The value of the first report line "PREFIX: value".
report_value() { sed -n "s/^$2: //p" "$1" | head -n 1; }

# add_check NAME VERDICT DETAIL: one more line of CHECKS; a newline in the
# detail (a path may hold one) is carried as \x1f and written back as \n.
add_check() {
  checks="${checks-}
$1|$2|${3//$'\n'/$'\x1f'}"
}

# write_json FILE REPORT VERDICT CHECKS CODE CAUSE: CHECKS holds one
# "name|verdict|detail" per line; the signature's facts come from the
# variables signer, stamp_time, stamp_authority and stamp_url. REPORT is
# /dev/null when there is no image to report on.
write_json() {
  local file=$1 report=$2 verdict=$3 checks=$4 code=$5 why=$6 version level sep name result detail
  local type bytes language sha
  {
    printf '{\n  "image": %s,\n' "$(json_or_null "${image-}")"
    printf '  "image_sha256": %s,\n' "$(json_or_null "$(report_value "$report" "image sha256")")"
    version=$(sed -n 's/^version record: file \([0-9.]*\),.*/\1/p' "$report" | head -n 1)
    printf '  "version": %s,\n' "$(json_or_null "$version")"
    printf '  "route": %s,\n' "$(json_or_null "$(report_value "$report" route | sed 's/ .*//')")"
    printf '  "archive_sha256": %s,\n' "$(json_or_null "$(report_value "$report" "archive sha256")")"
    printf '  "setup_program_sha256": %s,\n' "$(json_or_null "$(report_value "$report" "setup program sha256")")"
    printf '  "setup_patch_sha256": %s,\n' "$(json_or_null "$(report_value "$report" "setup patch sha256")")"
    printf '  "payload": ['
    sep=""
    # "  B7  NAME  N bytes  language L  sha256 H"
    while IFS='|' read -r type name bytes language sha; do
      printf '%s\n    {"type": %s, "name": %s, "bytes": %s, "language": %s, "sha256": %s}' "$sep" "$(json_string "$type")" \
        "$(json_string "$name")" "$bytes" "$language" "$(json_string "$sha")"
      sep=,
    done < <(sed -n '/^payload:$/,/^route:/s/^  \(B[7LN]\)  *\([^ ]*\)  *\([0-9]*\) bytes  language \([0-9]*\)  sha256 \([0-9a-f]*\)$/\1|\2|\3|\4|\5/p' "$report")
    printf '\n  ],\n'
    level=$(sed -n 's/^warning: the setup program asks for requestedExecutionLevel \([A-Za-z]*\):.*/\1/p' "$report" | head -n 1)
    printf '  "setup_program": {"description": %s, "elevation": %s},\n' \
      "$(json_or_null "$(report_value "$report" "setup program")")" "$(json_or_null "$level")"
    printf '  "signature": {"signer": %s, "timestamp_time": %s, "timestamp_authority": %s, "timestamp_url": %s},\n' \
      "$(json_or_null "${signer-}")" "$(json_or_null "${stamp_time-}")" "$(json_or_null "${stamp_authority-}")" \
      "$(json_or_null "${stamp_url-}")"
    printf '  "checks": {'
    sep=""
    while IFS='|' read -r name result detail; do
      [ -n "$name" ] || continue
      detail=${detail//$'\x1f'/$'\n'}
      printf '%s\n    %s: {"verdict": %s, "detail": %s}' "$sep" "$(json_string "$name")" "$(json_string "$result")" \
        "$(json_string "$detail")"
      sep=,
    done <<<"$checks"
    printf '\n  },\n'
    # --verify: every signature as the inspector read and verified it.
    [ -z "${signatures_json-}" ] || printf '  "signatures": %s,\n' "$signatures_json"
    printf '  "exit_code": %d,\n  "cause": %s,\n' "$code" "$(json_or_null "$why")"
    printf '  "verdict": %s\n}\n' "$(json_string "$verdict")"
  } >"$file"
}

# The JSON report's name checked before any work: a symbolic link (dangling
# or not) or anything but a regular file there is refused and left as it
# is; an earlier report there is removed at once, so that no earlier run's
# verdict can be read as this one's, whatever becomes of this run.
prepare_report_json() {
  local name=$report_json error
  [ -n "$name" ] || return 0
  if [ -L "$name" ] || { [ -e "$name" ] && [ ! -f "$name" ]; }; then
    report_json=""
    problem "--report-json: '$(one_line "$name")' exists and is not a regular file; it is left as it is:" \
      "remove it yourself, or choose another name"
  fi
  error=$(mkdir -p "$(dirname "$name")" 2>&1) || { report_json=""; problem "--report-json: cannot make its directory: $(reason_of <<<"$error")"; }
  error=$(rm -f "$name" 2>&1) || { report_json=""; problem "--report-json: cannot remove the earlier '$name': $(reason_of <<<"$error")"; }
}

# publish_json VERDICT CHECKS CODE CAUSE [REPORT]: writes the JSON report
# under a temporary name beside its final one and renames it into place
# (one file system, so the rename is whole); prints the reason when it cannot.
json_written=no
publish_json() {
  local temporary error
  temporary=$(mktemp "$(dirname "$report_json")/.$(basename "$report_json").XXXXXX" 2>&1) ||
    { reason_of <<<"$temporary"; return 1; }
  if ! error=$(write_json "$temporary" "${5:-/dev/null}" "$1" "$2" "$3" "$4" 2>&1) ||
    ! error=$(chmod "$(file_mode)" "$temporary" 2>&1) || ! error=$(mv -f "$temporary" "$report_json" 2>&1); then
    rm -f "$temporary"
    reason_of <<<"${error:-cannot write}"
    return 1
  fi
  json_written=yes
}

# The JSON report of a run that ends without success; a failure to write it
# is added to the cause.
report_outcome() {
  local code=$1 verdict reason
  [ -n "$report_json" ] && [ "$json_written" = no ] || return 0
  case "$code" in
    1) verdict=FAILED ;;
    2) verdict=refused ;;
    3) verdict=failed ;;
    *) verdict=stopped ;;
  esac
  reason=$(publish_json "$verdict" "${checks-}" "$code" "$cause" "${outcome_report-}") ||
    cause="$cause; --report-json: cannot write '$(one_line "$report_json")': $reason"
  json_written=yes
}

# Files renamed into place get the mode that a plain write would give.
file_mode() { printf '%o' $((0666 & ~0$(umask))); }
