#!/bin/sh
# seal_sections.sh SEAL INSPECTOR PROGRAM SCRATCH: seal_sections on copies of
# PROGRAM (linked by the GNU linker, which writes the checksum; lld writes
# none): sealing a section that is already read-only leaves every byte as it
# was, so the checksum written is the linker's; sealing .idata makes it
# read-only and changes nothing but its flags and the checksum; a section
# that is not there fails and leaves the file alone.
seal=$1 inspector=$2 program=$3 scratch=$4
here=$(cd "$(dirname "$0")" && pwd)
. "$here/pe_offsets.sh"
fail() { echo "FAIL: $*"; exit 1; }
rm -rf "$scratch"
mkdir -p "$scratch"
cp "$program" "$scratch/same.exe"
"$seal" "$scratch/same.exe" .text || fail "sealing .text failed"
cmp "$program" "$scratch/same.exe" || fail "sealing a read-only section changed the file (the linker's checksum differs)"
cp "$program" "$scratch/sealed.exe"
"$seal" "$scratch/sealed.exe" .idata || fail "sealing .idata failed"
"$inspector" --setup-program "$scratch/sealed.exe" 2>/dev/null | grep -q "^setup program: PE32, machine 0x014C" ||
  fail "the sealed program no longer reads as a program"
section=$(pe_section "$program" .idata) || fail "no .idata"
checksum=$(($(pe_header "$program") + 24 + 64))
changed=$(cmp -l "$program" "$scratch/sealed.exe" | awk '{print $1 - 1}' | tr '\n' ' ')
for offset in $changed; do
  [ "$offset" -eq $((section + 39)) ] || { [ "$offset" -ge "$checksum" ] && [ "$offset" -lt $((checksum + 4)) ]; } ||
    fail "byte $offset changed (the .idata flags are at $((section + 36)), the checksum at $checksum)"
done
top=$(od -An -tu1 -j $((section + 39)) -N1 "$scratch/sealed.exe" | tr -d ' ')
[ $((top & 128)) -eq 0 ] || fail ".idata is still writable"
cp "$program" "$scratch/missing.exe"
"$seal" "$scratch/missing.exe" .nosuch 2>/dev/null && fail "a missing section was accepted"
cmp "$program" "$scratch/missing.exe" || fail "a failed seal changed the file"
rm -rf "$scratch"
echo "seal_sections: checksum as the linker's, only the flags changed"
