#!/bin/sh
# expect_inspection.sh INSPECTOR IMAGE EXIT TEXT...: runs the inspector on
# IMAGE and fails unless it exits with EXIT and its output holds every TEXT.
inspector=$1 image=$2 expected=$3
shift 3
output=$("$inspector" "$image" 2>&1)
code=$?
echo "$output"
[ "$code" -eq "$expected" ] || { echo "FAIL: exit code $code, expected $expected" >&2; exit 1; }
for text in "$@"; do
  printf '%s\n' "$output" | grep -qF -- "$text" || { echo "FAIL: no '$text' in the output" >&2; exit 1; }
done
