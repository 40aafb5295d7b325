#!/bin/sh
# inspector_seeds.sh DIR ROOTS: writes the seed corpus of the image
# inspector's harness into DIR, made here rather than committed: a small PE32
# image with every kind of resource the inspector reads (a payload of "B7"
# and "BL" resources, the cabinet among them, a manifest and a version
# record), signed with a throwaway key and nested with another, as an image
# (first byte 0); the cabinet alone (1, and 3 to be expanded); each
# signature's certificate table entry content (2); and the images that cost
# an unbounded inspector most (tests/release/inspector_bombs.py): resource
# directories of three levels of 100 and of 300 entries that all lead to one
# child, and an image whose cabinet has 16 entries over one folder (of 1 MiB
# here, to stay within the harness's input size), also alone (1, 3). The two
# keys' certificates go to ROOTS, which the harness verifies against. Needs
# mingw-w64, gcab, openssl, osslsigncode and python3.
set -e
dir=$1
roots=$2
bombs=$(cd "$(dirname "$0")/.." && pwd)/tests/release/inspector_bombs.py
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
{ printf '\003'; cat setup.cab; } >"$dir/cabinet-expanded"
cat ours.pem stranger.pem >"$roots"
python3 "$bombs" resources 100 resources-100.exe
python3 "$bombs" resources 300 resources-300.exe
python3 "$bombs" cabinet 16 32 cabinet-bomb.exe
python3 "$bombs" cabinet-alone 16 32 cabinet-bomb.cab
{ printf '\000'; cat resources-100.exe; } >"$dir/resource-bomb-100"
{ printf '\000'; cat resources-300.exe; } >"$dir/resource-bomb-300"
{ printf '\000'; cat cabinet-bomb.exe; } >"$dir/cabinet-bomb-image"
{ printf '\001'; cat cabinet-bomb.cab; } >"$dir/cabinet-bomb"
{ printf '\003'; cat cabinet-bomb.cab; } >"$dir/cabinet-bomb-expanded"
