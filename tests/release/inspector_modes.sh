#!/bin/sh
# inspector_modes.sh INSPECTOR IMAGE NOT-AN-IMAGE SCRATCH: the inspector's
# answers for scripts:
# - --json holds the facts of its text report (the image's, the archive's and
#   the setup program's SHA-256, the route, the payload), no signature for an
#   unsigned image, and for a file that is no image the reason as its problem;
# - --limits gives the payload limits;
# - --check-name judges a name for each role, one line of why not.
inspector=$1 image=$2 other=$3 scratch=$4
fail() { echo "FAIL: $*"; exit 1; }
rm -rf "$scratch"
mkdir -p "$scratch"
"$inspector" --json "$scratch/image.json" "$image" >"$scratch/report" || fail "the inspector refused $image"
fact() { jq -r "$1" "$scratch/image.json"; }
said() { sed -n "s/^$1: //p" "$scratch/report"; }
[ "$(fact .image_sha256)" = "$(sha256sum <"$image" | cut -d' ' -f1)" ] || fail "image_sha256"
[ "$(fact .image_sha256)" = "$(said "image sha256")" ] || fail "image_sha256 differs from the text"
[ "$(fact .archive.sha256)" = "$(said "archive sha256")" ] || fail "archive.sha256"
[ "$(fact .setup_program.sha256)" = "$(said "setup program sha256")" ] || fail "setup_program.sha256"
[ "$(fact .route)" = cabinet ] || fail "route"
[ "$(fact '.payload | map(.type + " " + .name) | join(",")')" = "B7 KOLVEX.PACKED.7Z,BL SETUP.EX_" ] || fail "payload"
[ "$(fact '.rules_kept, .certificate_table.present, (.signatures | length), .signatures_verified')" = "true
false
0
false" ] || fail "rules and signatures"
[ "$(fact .checksum.matches)" = true ] || fail "checksum"

"$inspector" --json "$scratch/other.json" "$other" >/dev/null 2>&1
[ $? -eq 2 ] || fail "a file that is no image is not refused with 2"
[ "$(jq -r '.readable, .rules_kept, .problems[0]' "$scratch/other.json")" = "false
false
not an executable image (no MZ header)" ] || fail "the JSON report of a file that is no image"

[ "$("$inspector" --limits | jq -r '.payload_size_limit, .payload_name_limit')" = "1073741824
128" ] || fail "--limits"

# role | name | expected exit | text of the refusal
while IFS='|' read -r role name code text; do
  "$inspector" --check-name "$role" "$name" 2>"$scratch/why"
  status=$?
  [ "$status" -eq "$code" ] || fail "--check-name $role '$name': exit $status, not $code"
  [ -z "$text" ] || grep -qF -- "$text" "$scratch/why" || fail "--check-name $role '$name' says $(cat "$scratch/why")"
  [ "$code" -ne 0 ] || [ ! -s "$scratch/why" ] || fail "--check-name $role '$name' complains: $(cat "$scratch/why")"
done <<'CASES'
archive|KOLVEX.PACKED.7Z|0|
archive|kolvex|0|
setup|SETUP.EX_|0|
archive|SETUP.EX_|1|error: the name does not begin with "kolvex"; the bootstrapper finds the archive by that prefix
setup|KOLVEX.7Z|1|error: the name does not begin with "setup"
archive|KOLVEX/7Z|1|error: the name holds a path separator
setup|SETUP.EXE.|1|error: the name ends with a dot or a space
archive|KOLVEXÄ.7Z|1|error: the name holds a character outside printable ASCII
other|KOLVEX.7Z|2|usage: image_inspector
CASES
rm -rf "$scratch"
echo "the inspector's JSON report, limits and name checks"
