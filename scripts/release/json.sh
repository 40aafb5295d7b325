# Sourced by scripts/release.sh: the report for CI as JSON (--report-json),
# made from the inspector's report and the verdicts of the checks.

# A JSON string: backslash and quotation mark escaped, tabs as \t, other
# control characters dropped.
json_string() {
  printf '"%s"' "$(printf '%s' "$1" | tr -d '\000-\010\012-\037' | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' -e 's/	/\\t/g')"
}
json_or_null() { if [ -n "$1" ]; then json_string "$1"; else printf 'null'; fi; }
# The value of the first report line "PREFIX: value".
report_value() { sed -n "s/^$2: //p" "$1" | head -n 1; }

# write_json FILE REPORT VERDICT CHECKS: CHECKS holds one "name|verdict|detail"
# per line; the signature's facts come from the variables signer,
# stamp_time, stamp_authority and stamp_url.
write_json() {
  file=$1 report=$2 verdict=$3 checks=$4
  {
    printf '{\n  "image": %s,\n' "$(json_string "$image")"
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
    sed -n '/^payload:$/,/^route:/s/^  \(B[7LN]\)  *\([^ ]*\)  *\([0-9]*\) bytes  language \([0-9]*\)  sha256 \([0-9a-f]*\)$/\1|\2|\3|\4|\5/p' "$report" |
      while IFS='|' read -r type name bytes language sha; do
        printf '%s\n    {"type": %s, "name": %s, "bytes": %s, "language": %s, "sha256": %s}' "$sep" "$(json_string "$type")" \
          "$(json_string "$name")" "$bytes" "$language" "$(json_string "$sha")"
        sep=,
      done
    printf '\n  ],\n'
    level=$(sed -n 's/^warning: the setup program asks for requestedExecutionLevel \([A-Za-z]*\):.*/\1/p' "$report" | head -n 1)
    printf '  "setup_program": {"description": %s, "elevation": %s},\n' \
      "$(json_or_null "$(report_value "$report" "setup program")")" "$(json_or_null "$level")"
    printf '  "signature": {"signer": %s, "timestamp_time": %s, "timestamp_authority": %s, "timestamp_url": %s},\n' \
      "$(json_or_null "${signer-}")" "$(json_or_null "${stamp_time-}")" "$(json_or_null "${stamp_authority-}")" \
      "$(json_or_null "${stamp_url-}")"
    printf '  "checks": {'
    sep=""
    printf '%s\n' "$checks" | while IFS='|' read -r name result detail; do
      [ -n "$name" ] || continue
      printf '%s\n    %s: {"verdict": %s, "detail": %s}' "$sep" "$(json_string "$name")" "$(json_string "$result")" \
        "$(json_string "$detail")"
      sep=,
    done
    printf '\n  },\n  "verdict": %s\n}\n' "$(json_string "$verdict")"
  } >"$file"
}
