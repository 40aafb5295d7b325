#!/bin/sh
# image_facts.sh IMAGE MAP OBJDUMP: checks the headers of a bootstrapper image.
image=$1 map=$2 objdump=$3
fail() { echo "image facts: $*" >&2; exit 1; }
headers=$("$objdump" -p "$image") || fail "objdump cannot read $image"
echo "$headers" | grep -q 'file format pei-i386' || fail "not a PE32 i386 image"
echo "$headers" | grep -Eq '^Magic[[:space:]]+010b' || fail "optional header is not PE32"
echo "$headers" | grep -Eq '^Subsystem[[:space:]]+00000002' || fail "subsystem is not Windows GUI"
echo "$headers" | grep -Eq '^MajorSubsystemVersion[[:space:]]+6$' || fail "subsystem version is not 6"

# Image flags: relocatable, no executable data, no exception handlers (the
# image has none), no per-session state, and room above 2 GiB for a mapping
# near the 2^30 payload limit.
flags=$(echo "$headers" | sed -n '/^DllCharacteristics/,/^SizeOfStackReserve/p')
for flag in DYNAMIC_BASE NX_COMPAT NO_SEH TERMINAL_SERVICE_AWARE; do
  echo "$flags" | grep -qw "$flag" || fail "DllCharacteristics lack $flag"
done
echo "$headers" | sed -n '/^Characteristics/,/^$/p' | grep -q 'large address aware' || fail "not large address aware"
# Only the program's own variables (.data, or .bss where the compiler puts
# the zero-initialised cache there) are writable.
writable=$("$objdump" -h "$image" | awk '/^ *[0-9]+ /{name=$2; getline; if ($0 !~ /READONLY/) print name}' |
  grep -vx '\.data' | grep -vx '\.bss' | tr '\n' ' ')
[ -z "$writable" ] || fail "writable sections: '$writable'"

# The two system libraries, and no other: a library imported at load time
# brings in its own imports before the entry point can restrict the search.
dlls=$(echo "$headers" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort | tr '\n' ' ')
[ "$dlls" = "${EXPECTED_DLLS:-ADVAPI32.dll KERNEL32.dll }" ] || fail "imports '$dlls'"

# The entry point is BootstrapperEntry, as the link map places it.
entry=$(echo "$headers" | sed -n 's/^AddressOfEntryPoint[[:space:]]*//p')
base=$(echo "$headers" | sed -n 's/^ImageBase[[:space:]]*//p')
symbol=$(sed -n 's/^[[:space:]]*0x\([0-9a-f]*\)[[:space:]]*_\{0,1\}BootstrapperEntry@0$/\1/p' "$map" | head -n 1)
[ -n "$symbol" ] || fail "no BootstrapperEntry@0 in the link map"
[ $((0x$base + 0x$entry)) -eq $((0x$symbol)) ] || fail "entry point 0x$entry is not BootstrapperEntry (0x$symbol)"

# No runtime start-up: no TLS callbacks, and no constructor lists.
echo "$headers" | grep -Eq 'Thread Storage Directory[^0]*[1-9a-f]' && fail "image has a TLS directory"
# The constructor list holds only its two sentinels: no static initialisers.
ctors=$(sed -n 's/^[[:space:]]*0x\([0-9a-f]*\)[[:space:]]*__CTOR_LIST__ = \.$/\1/p' "$map")
dtors=$(sed -n 's/^[[:space:]]*0x\([0-9a-f]*\)[[:space:]]*__DTOR_LIST__ = \.$/\1/p' "$map")
[ -n "$ctors" ] && [ -n "$dtors" ] || fail "no constructor list in the link map"
[ $((0x$dtors - 0x$ctors)) -eq 8 ] || fail "image has static initialisers"
grep -Eq '_pei386_runtime_relocator|___main|mainCRTStartup|WinMainCRTStartup' "$map" && fail "runtime start-up code linked"
echo "image facts: ok ($dlls)"
