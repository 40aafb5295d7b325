#!/bin/sh
# verify_routes.sh SOURCE PLAIN PATCH ARCHIVE SETUP INSPECTOR: release.sh
# --verify on an image of the plain route (ARCHIVE and SETUP as payload) and
# one of the patch route (ARCHIVE as archive and as patch): each passes with
# its own inputs and fails, naming the file, with the other setup file. A
# copy of INSPECTOR taken elsewhere, which needs only the C library, serves
# with --inspector, and nothing is built for it.
source=$1 plain=$2 patch=$3 archive=$4 setup=$5 inspector=$6
release=$source/scripts/release.sh
fail() { echo "FAIL: $*"; exit 1; }
log=$(mktemp)
trap 'rm -f "$log"' EXIT
passes() {  # text, arguments
  text=$1
  shift
  image=$1
  shift
  sh "$release" --verify "$image" --sha256 "$(sha256sum <"$image" | cut -d' ' -f1)" "$@" >"$log" 2>&1 ||
    { cat "$log"; fail "--verify failed: $image $*"; }
  grep -qF -- "$text" "$log" || { cat "$log"; fail "no '$text' for: $*"; }
}
fails() {
  text=$1
  shift
  image=$1
  shift
  sh "$release" --verify "$image" --sha256 "$(sha256sum <"$image" | cut -d' ' -f1)" "$@" >"$log" 2>&1 &&
    { cat "$log"; fail "--verify passed: $image $*"; }
  grep -qF -- "$text" "$log" || { cat "$log"; fail "no '$text' for: $*"; }
}
passes "verify: the setup program in the image is $setup" "$plain" --archive "$archive" --setup "$setup"
fails "verify: FAILED: the setup program in the image" "$plain" --archive "$archive" --setup "$archive"
passes "verify: the setup patch in the image is $archive" "$patch" --archive "$archive" --setup "$archive"
fails "verify: FAILED: the setup patch in the image" "$patch" --setup "$setup"
fails "release.sh: unknown option '--out' for --verify" "$patch" --out x
elsewhere=$(mktemp -d)
trap 'rm -f "$log"; rm -rf "$elsewhere"' EXIT
cp "$inspector" "$elsewhere/image_inspector"
libraries=$(ldd "$elsewhere/image_inspector" | grep -v -E "linux-vdso|ld-linux|/libc\.so|libm\.so|libdl\.so|libpthread\.so")
[ -z "$libraries" ] || fail "the inspector needs more than the C library: $libraries"
BOOTSTRAPPER_CACHE_DIR=$elsewhere/cache passes "verified" "$plain" --inspector "$elsewhere/image_inspector" --archive "$archive"
[ ! -e "$elsewhere/cache" ] || fail "an inspector was built although --inspector gave one"
fails "release.sh: --inspector: '$elsewhere/none' is not an executable file" "$plain" --inspector "$elsewhere/none"
echo "release.sh --verify: plain and patch routes compared"
