#!/bin/sh
# build_host_tools.sh OUTDIR: compiles the release tools that run on the build
# machine, the image inspector and seal_sections, with the host's C++
# compiler ($CXX, default g++), into OUTDIR. The inspector uses libmspack to
# expand cabinets and OpenSSL's libcrypto for SHA-256.
set -e
tools=$(cd "$(dirname "$0")" && pwd)
out=$1
[ -n "$out" ] || { echo "usage: build_host_tools.sh OUTDIR" >&2; exit 2; }
cxx=${CXX:-g++}
flags="-std=c++17 -O2 -Wall -Wextra -Werror -Wshadow"
mkdir -p "$out"
inspector=$tools/image_inspector
# shellcheck disable=SC2086
"$cxx" $flags -o "$out/image_inspector.new" "$inspector/main.cpp" "$inspector/pe_image.cpp" \
  "$inspector/cabinet_header.cpp" "$inspector/cabinet_expansion.cpp" "$inspector/payload_rules.cpp" \
  "$inspector/setup_program.cpp" "$inspector/digest.cpp" -lmspack -lcrypto
# shellcheck disable=SC2086
"$cxx" $flags -o "$out/seal_sections.new" "$tools/seal_sections/seal_sections.cpp"
mv "$out/image_inspector.new" "$out/image_inspector"
mv "$out/seal_sections.new" "$out/seal_sections"
