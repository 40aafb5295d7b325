#!/bin/sh
# patch_bytes.sh IN OUT OFFSET VALUE...: copies IN to OUT with the bytes at
# OFFSET replaced by the given values (decimal), to craft broken cabinets.
set -e
in=$1 out=$2 offset=$3
shift 3
cp "$in" "$out.tmp"
for value in "$@"; do
  # shellcheck disable=SC2059
  printf "\\$(printf '%03o' "$value")" | dd of="$out.tmp" bs=1 seek="$offset" conv=notrunc status=none
  offset=$((offset + 1))
done
mv "$out.tmp" "$out"
