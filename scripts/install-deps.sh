#!/bin/sh
# Installs what building, testing and checking the bootstrapper needs on
# Debian 12 and Debian 13, and only what is missing. Without root it names what to install
# and fails.
set -e
packages="g++-mingw-w64-i686 wine wine64 wine32:i386 cmake ninja-build googletest gcab"
# The tests' 64-bit (x64) setup program, started on the 64-bit Windows lane.
packages="$packages g++-mingw-w64-x86-64"
# Release tooling: the host compiler of the image inspector, and signing.
packages="$packages g++ osslsigncode openssl"
# The tests read the inspector's JSON report with jq.
packages="$packages jq"
# The release program's own tests run with Debian's pytest.
packages="$packages python3-pytest"
# The release's provenance record names the source revision, read with git.
packages="$packages git"
# The image inspector expands cabinets with libmspack and hashes with libcrypto,
# all linked in (with what Debian 13's libcrypto needs: zlib and zstd).
packages="$packages libmspack-dev libssl-dev zlib1g-dev libzstd-dev"
# Signing tests: a SoftHSM2 token, its set-up tool, and the OpenSSL engine
# through which osslsigncode reaches PKCS#11 keys.
packages="$packages softhsm2 opensc libengine-pkcs11-openssl"
# release.sh itself: bash, and util-linux's flock (one release per output
# directory) and setpriv (stages that die with release.sh); the release
# tests read its JSON reports with Python's json module.
packages="$packages bash util-linux python3"
# The gates of scripts/check.sh: the second compiler with its linker, the
# formatter and the three analysers (shellcheck for the shell scripts). LLVM's
# tools are named without a version:
# Debian's unversioned packages bring the release's own LLVM (14 on Debian 12,
# 19 on Debian 13) and the commands clang, clang++, ld.lld, clang-format and
# clang-tidy, which is what the build and the gates call.
packages="$packages clang lld clang-format clang-tidy cppcheck shellcheck"
packages="$packages $*"

missing=""
for package in $packages; do
  dpkg -s "$package" >/dev/null 2>&1 || missing="$missing $package"
done
needs_i386=no
dpkg --print-foreign-architectures 2>/dev/null | grep -qx i386 || needs_i386=yes
[ -z "$missing" ] && [ "$needs_i386" = no ] && exit 0

if [ "$(id -u)" != 0 ]; then
  echo "Missing packages:$missing" >&2
  [ "$needs_i386" = yes ] && echo "The i386 architecture is not enabled." >&2
  echo "As root, run:" >&2
  [ "$needs_i386" = yes ] && echo "  dpkg --add-architecture i386" >&2
  echo "  apt-get update && apt-get install -y --no-install-recommends$missing" >&2
  exit 1
fi

echo "Installing:$missing"
export DEBIAN_FRONTEND=noninteractive
[ "$needs_i386" = yes ] && dpkg --add-architecture i386
apt-get update -q
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $missing
