#!/bin/sh
# build_host_tools.sh OUTDIR: compiles the release tools that run on the build
# machine, the image inspector and seal_sections, with the host's C++
# compiler ($CXX, default g++), into OUTDIR. The inspector uses libmspack to
# expand cabinets and OpenSSL's libcrypto for SHA-256 and to read and verify the
# image's signatures and their timestamps. The sources compile in
# parallel, in a scratch directory of this script's own inside OUTDIR.
set -e
tools=$(cd "$(dirname "$0")" && pwd)
out=$1
[ -n "$out" ] || { echo "usage: build_host_tools.sh OUTDIR" >&2; exit 2; }
cxx=${CXX:-g++}
flags="-std=c++17 -O2 -Wall -Wextra -Werror -Wshadow"
# The inspector includes the payload format (payload/payload_format.h) from
# the root of the sources, as the product does.
root=$(dirname "$tools")
mkdir -p "$out"
objects=$(mktemp -d "$out/host-tools.XXXXXX")
trap 'rm -rf "$objects"' EXIT INT TERM
pids=""
for source in "$tools"/image_inspector/*.cpp "$tools/seal_sections/seal_sections.cpp"; do
  # shellcheck disable=SC2086
  "$cxx" $flags -I"$root" -c -o "$objects/$(basename "$source" .cpp).o" "$source" &
  pids="$pids $!"
done
status=0
for pid in $pids; do wait "$pid" || status=1; done
[ "$status" -eq 0 ] || exit 1
mv "$objects/seal_sections.o" "$objects/seal_sections.obj"
# libmspack and libcrypto are linked in, and the C++ runtime too, so that
# the inspector can be copied to a machine that has neither (release.sh
# --verify --inspector FILE): it needs only the C library. Debian 13's
# libcrypto compresses certificates with zlib and zstd, which are linked in
# too (Debian 12's needs neither, and takes nothing from them).
"$cxx" -o "$objects/image_inspector" "$objects"/*.o -static-libstdc++ -static-libgcc \
  -Wl,-Bstatic -lmspack -lcrypto -lz -lzstd -Wl,-Bdynamic -ldl -pthread
"$cxx" -o "$objects/seal_sections" "$objects/seal_sections.obj"
mv "$objects/image_inspector" "$objects/seal_sections" "$out/"
# The inspector's own hash, recorded as it is built: release.sh runs a cached
# inspector only when its bytes have it.
sha256sum "$out/image_inspector" | cut -d' ' -f1 >"$out/image_inspector.sha256.new" &&
  mv "$out/image_inspector.sha256.new" "$out/image_inspector.sha256"
