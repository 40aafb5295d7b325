#!/bin/sh
# reproducible.sh SOURCE SCRATCH: builds the image in two scratch trees at
# different paths from the same sources and payload, and fails unless the two
# images are the same bytes.
source=$1 scratch=$2
rm -rf "$scratch"
for tree in "$scratch/a" "$scratch/second/tree/b"; do
  cmake -S "$source" -B "$tree" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$source/cmake/toolchain-i686-w64-mingw32.cmake" \
    -DBOOTSTRAPPER_BUILD_TESTS=OFF >"$scratch.log" 2>&1 && cmake --build "$tree" --target bootstrapper >>"$scratch.log" 2>&1 ||
    { cat "$scratch.log"; exit 1; }
done
if ! cmp "$scratch/a/bin/bootstrapper.exe" "$scratch/second/tree/b/bin/bootstrapper.exe"; then
  echo "FAIL: the two images differ"
  exit 1
fi
rm -rf "$scratch" "$scratch.log"
echo "the two images are identical"
