#!/bin/sh
# expect_inspection.sh INSPECTOR [--setup-program | --archive] FILE EXIT TEXT...:
# runs the inspector on FILE (an image, or a file checked alone in the given
# mode) and fails unless it exits with EXIT and its output holds every TEXT.
inspector=$1
shift
mode=""
case "$1" in --*) mode=$1 && shift ;; esac
image=$1 expected=$2
shift 2
# shellcheck disable=SC2086
output=$("$inspector" $mode "$image" 2>&1)
code=$?
echo "$output"
[ "$code" -eq "$expected" ] || { echo "FAIL: exit code $code, expected $expected" >&2; exit 1; }
for text in "$@"; do
  printf '%s\n' "$output" | grep -qF -- "$text" || { echo "FAIL: no '$text' in the output" >&2; exit 1; }
done
