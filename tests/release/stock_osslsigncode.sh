#!/bin/sh
# stock_osslsigncode.sh DIR: prints the path of Debian 12's own osslsigncode
# (2.5-4), unpacked into DIR without installing it, so that the signing tests
# also run with the version a new Debian 12 machine gets while a newer one
# stays installed. Exits with 77 (a skipped test) and says why when the
# package registry does not offer that version, or its libraries do not
# resolve here.
dir=$1 version=2.5-4
tool=$dir/root/usr/bin/osslsigncode
skip() { echo "SKIPPED: osslsigncode $version (Debian 12's own) is not at hand: $*"; exit 77; }
if [ ! -x "$tool" ]; then
  rm -rf "$dir"
  mkdir -p "$dir/root"
  # apt-get download writes into the working directory.
  (cd "$dir" && apt-get download "osslsigncode=$version") >"$dir/download.log" 2>&1 ||
    skip "apt-get download osslsigncode=$version failed: $(grep -m1 -E '^E:' "$dir/download.log")"
  dpkg-deb -x "$dir"/osslsigncode_*.deb "$dir/root" >>"$dir/download.log" 2>&1 || skip "dpkg-deb -x failed"
  [ -x "$tool" ] || skip "the package holds no usr/bin/osslsigncode"
fi
missing=$(ldd "$tool" 2>&1 | grep "not found")
[ -z "$missing" ] || skip "libraries it needs are missing: $missing"
"$tool" --version 2>/dev/null | grep -q "^osslsigncode 2\.5" || skip "$tool does not run as osslsigncode 2.5"
echo "$tool"
