# Sourced by the tests that craft PE files: offsets of header fields, read
# with od. pe_u32 FILE OFFSET and pe_u16 FILE OFFSET print a little-endian
# number; pe_header FILE prints the offset of the PE signature;
# pe_section FILE NAME prints the offset of NAME's section header.
pe_u32() { od -An -tu4 -j "$2" -N4 "$1" | tr -d ' '; }
pe_u16() { od -An -tu2 -j "$2" -N2 "$1" | tr -d ' '; }
pe_header() { pe_u32 "$1" 60; }
pe_section() {
  pe=$(pe_header "$1")
  count=$(pe_u16 "$1" $((pe + 6)))
  table=$((pe + 24 + $(pe_u16 "$1" $((pe + 20)))))
  i=0
  while [ "$i" -lt "$count" ]; do
    name=$(dd if="$1" bs=1 skip=$((table + 40 * i)) count=8 status=none | tr -d '\0')
    [ "$name" = "$2" ] && { echo $((table + 40 * i)); return 0; }
    i=$((i + 1))
  done
  return 1
}
