#!/bin/sh
# writable_section.sh INSPECTOR IMAGE SCRATCH: copies IMAGE with the write
# permission of its resource section put back, as the linker leaves it, and
# checks that the inspector names that section.
inspector=$1 image=$2 copy=$3
here=$(cd "$(dirname "$0")" && pwd)
. "$here/pe_offsets.sh"
section=$(pe_section "$image" .rsrc) || { echo "FAIL: no .rsrc section"; exit 1; }
top=$(od -An -tu1 -j $((section + 39)) -N1 "$image" | tr -d ' ')
sh "$here/patch_bytes.sh" "$image" "$copy" $((section + 39)) $((top | 128))
sh "$here/expect_inspection.sh" "$inspector" "$copy" 1 "the section .rsrc is writable and need not be"
status=$?
rm -f "$copy"
exit $status
