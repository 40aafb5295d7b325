#!/bin/sh
# resource_outside_file.sh INSPECTOR IMAGE SCRATCH: copies IMAGE with the
# size of its first payload resource (the first language of the first name
# of the first named type) set to the file's own length, so that its bytes
# run past the end of the file, and checks that the inspector says so and
# reads nothing past the end (it exits 1, neither crashing nor hashing what
# is not there).
inspector=$1 image=$2 copy=$3
here=$(cd "$(dirname "$0")" && pwd)
. "$here/pe_offsets.sh"
fail() { echo "FAIL: $*"; exit 1; }
section=$(pe_section "$image" .rsrc) || fail "no .rsrc section"
base=$(pe_u32 "$image" $((section + 20)))
# A directory's first entry: the named entries come first.
entry_target() { echo $(($(pe_u32 "$image" $((base + $1 + 20))) & 0x7FFFFFFF)); }
[ "$(pe_u16 "$image" $((base + 12)))" -gt 0 ] || fail "no named resource type"
names=$(entry_target 0)
languages=$(entry_target "$names")
data=$(entry_target "$languages")
size_at=$((base + data + 4))
size=$(wc -c <"$image")
set -- $((size & 255)) $((size >> 8 & 255)) $((size >> 16 & 255)) $((size >> 24 & 255))
sh "$here/patch_bytes.sh" "$image" "$copy" "$size_at" "$@" || fail "patch"
sh "$here/expect_inspection.sh" "$inspector" "$copy" 1 "$(pe_u32 "$copy" "$size_at") bytes  language 1033" \
  ": its bytes lie outside the image file"
status=$?
rm -f "$copy"
exit $status
