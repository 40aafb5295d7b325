#!/bin/sh
# inspector_seeds.sh DIR: writes the seed corpus of the image inspector's
# harness into DIR, made here rather than committed: a small PE32 image with
# every kind of resource the inspector reads (a payload of "B7" and "BL"
# resources, the cabinet among them, a manifest and a version record),
# signed with a throwaway key and nested with another, as an image (first
# byte 0); the cabinet alone (1); and each signature's certificate table
# entry content (2). Needs mingw-w64, gcab, openssl and osslsigncode.
set -e
dir=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/inspector-seeds.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$dir"
cd "$work"
echo "stands in for setup.exe" >setup.exe
gcab -c -z setup.cab setup.exe >/dev/null
echo "Kolvex seed archive" >archive.bin
printf '%s\n' '<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0"><trustInfo xmlns="urn:schemas-microsoft-com:asm.v2"><security><requestedPrivileges><requestedExecutionLevel level="asInvoker"/></requestedPrivileges></security></trustInfo></assembly>' >manifest.xml
cat >seed.rc <<'RC'
KOLVEX.PACKED.7Z B7 "archive.bin"
SETUP.EX_ BL "setup.cab"
1 24 "manifest.xml"
1 VERSIONINFO
FILEVERSION 1,2,3,4
PRODUCTVERSION 1,2,3,4
FILEOS 4
FILETYPE 1
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904b0"
    BEGIN
      VALUE "CompanyName", "Ostrel"
      VALUE "FileVersion", "1.2.3.4"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x409, 1200
  END
END
RC
echo 'void __stdcall start(void) {}' >start.c
i686-w64-mingw32-windres -O coff seed.rc seed.o
i686-w64-mingw32-gcc -nostdlib -Wl,-e,_start@0 -Wl,--file-alignment,0x200 -Wl,--section-alignment,0x1000 \
  -o seed.exe start.c seed.o -lkernel32
for who in ours stranger; do
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Seed $who" -addext extendedKeyUsage=codeSigning \
    -keyout "$who.key" -out "$who.pem" >/dev/null 2>&1
done
osslsigncode sign -certs ours.pem -key ours.key -h sha256 -in seed.exe -out signed.exe >/dev/null
osslsigncode sign -nest -certs stranger.pem -key stranger.key -h sha1 -in signed.exe -out nested.exe >/dev/null
# The certificate table entry's content: from data directory 4 on.
entry() {
  pe=$(od -An -tu4 -j 60 -N4 "$1" | tr -d ' ')
  offset=$(od -An -tu4 -j $((pe + 24 + 128)) -N4 "$1" | tr -d ' ')
  { printf '\002'; tail -c +$((offset + 9)) "$1"; } >"$2"
}
{ printf '\000'; cat seed.exe; } >"$dir/image"
{ printf '\000'; cat nested.exe; } >"$dir/signed-image"
{ printf '\001'; cat setup.cab; } >"$dir/cabinet"
entry signed.exe "$dir/signature"
entry nested.exe "$dir/nested-signature"
