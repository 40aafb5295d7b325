#!/bin/sh
# setup_program_checks.sh INSPECTOR GOOD UNMANIFESTED SCRATCH: crafts files
# from GOOD (the test setup program, which keeps every rule) and from
# UNMANIFESTED (a 32-bit program without a manifest), and checks what the
# inspector says of each as a setup program.
inspector=$1 good=$2 unmanifested=$3 scratch=$4
here=$(cd "$(dirname "$0")" && pwd)
. "$here/pe_offsets.sh"
rm -rf "$scratch"
mkdir -p "$scratch"
pe=$(pe_header "$good")
optional=$((pe + 24))
patch() { sh "$here/patch_bytes.sh" "$@"; }
echo "a text file, no program" >"$scratch/text.exe"
patch "$good" "$scratch/no-pe.exe" "$pe" 88 88
patch "$good" "$scratch/arm.exe" $((pe + 4)) 196 1           # machine 0x01C4
patch "$good" "$scratch/native.exe" $((optional + 68)) 1 0   # subsystem 1
characteristics=$(pe_u16 "$good" $((pe + 22)))
patch "$good" "$scratch/dll.exe" $((pe + 23)) $(((characteristics >> 8) | 32))  # IMAGE_FILE_DLL
level=$(grep -boa requestedExecutionLevel "$good" | head -n 1 | cut -d: -f1)
patch "$good" "$scratch/no-level.exe" $((level + 22)) 120        # requestedExecutionLevex
upe=$(pe_header "$unmanifested")
patch "$unmanifested" "$scratch/x64.exe" $((upe + 4)) 100 134  # machine 0x8664

failures=0
# file | expected exit code | text expected
while IFS='|' read -r file code text; do
  if sh "$here/expect_inspection.sh" "$inspector" --setup-program "$file" "$code" "$text" >"$scratch/log" 2>&1; then
    echo "as expected: $file"
  else
    cat "$scratch/log"
    failures=$((failures + 1))
  fi
done <<CASES
$good|0|result: the setup program keeps every rule
$scratch/text.exe|1|the setup program is not a Windows executable (not an executable image (no MZ header))
$scratch/no-pe.exe|1|the setup program is not a Windows executable (not a PE image (no PE signature))
$scratch/arm.exe|1|the setup program is for machine 0x01C4, not for x86 (0x014C) or x64 (0x8664)
$scratch/native.exe|1|the setup program is for subsystem 1, not for the Windows GUI (2) or console (3) subsystem
$scratch/dll.exe|1|the setup program is a DLL, not a program
$scratch/no-level.exe|1|the setup program is a 32-bit program whose manifest has no requestedExecutionLevel
$unmanifested|1|the setup program is a 32-bit program without a manifest (so without requestedExecutionLevel)
$scratch/x64.exe|0|machine 0x8664, Windows console, no manifest
CASES
rm -rf "$scratch"
[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
echo "all cases as expected"
