#!/bin/sh
# Builds a release image from a product archive and a setup program, checks
# it with the image inspector, signs it when a certificate is given, and
# writes the release record beside it; or checks a shipped image.
#   scripts/release.sh --archive FILE --setup FILE --route cabinet|plain|patch
#                      --version A.B.C.D [--archive-name NAME]
#                      [--key NAME=VALUE]... (up to four build-defined keys)
#                      [--company TEXT] [--description TEXT] [--internal-name TEXT]
#                      [--copyright TEXT] [--product-name TEXT] [--setup-elevation required]
#                      [--sign-cert FILE --sign-key FILE | --sign-pkcs12 FILE |
#                       --sign-pkcs11-module FILE --sign-pkcs11-key URI [--sign-pkcs11-cert URI]]
#                      [--sign-password-fd N] [--sign-timestamp URL]... [--sign-tsa-cafile FILE]
#                      [--sign-name TEXT] [--sign-url URL] [--sign-cafile FILE]
#                      [--sign-time UNIX-SECONDS] [--sign-tool OSSLSIGNCODE]
#                      [--verbose] [--log FILE] [--report-json FILE]
#                      --out DIR | --out IMAGE.exe
#   scripts/release.sh --verify IMAGE [--archive FILE --setup FILE] [--sha256 HEX]
#                      [--sign-cafile FILE] [--sign-tsa-cafile FILE] [--require-signature]
#                      [--sign-tool OSSLSIGNCODE] [--inspector FILE] [--report-json FILE]
# The key's password or the token's PIN, if any, is read from descriptor N
# (--sign-password-fd N, a pipe) or from the environment variable
# BOOTSTRAPPER_SIGN_PASSWORD, never from the command line; it stays in this
# script's memory and reaches osslsigncode through a pipe, never the
# environment of the build.
# --out DIR gives DIR/bootstrapper.exe; --out NAME.exe names the image. Beside
# the image go IMAGE.sha256 (sha256sum format) and the report, NAME.txt,
# written under temporary names and renamed into place when all are whole.
# An existing file of those names is replaced only when it is this script's
# own earlier output; anything else in the directory is left alone. The
# build tree is a temporary directory of its own, removed at the end; the
# build's log is kept, and named, only when the release fails (--log FILE
# keeps it always; --verbose shows it as it is written).
# Exit codes: 0 released or verified; 1 --verify found the image failing;
# 2 refused before anything was built; 3 the build, the signing or the check
# failed; 128+N stopped by signal N (TERM, INT, HUP and PIPE end a release at
# once and remove everything it made).
root=$(cd "$(dirname "$0")/.." && pwd)
lib=$root/scripts/release
usage() {
  sed -n '/^#   scripts\/release.sh --archive/,/--inspector FILE\] \[--report-json FILE\]$/s/^# \{0,1\}//p' "$0" >&2
}
# A command line that is wrong as a whole: the problem, then the usage.
usage_problem() {
  usage
  echo "release.sh: $*" >&2
  exit 2
}
# shellcheck source=scripts/release/common.sh
. "$lib/common.sh"
# shellcheck source=scripts/release/inspector.sh
. "$lib/inspector.sh"
# shellcheck source=scripts/release/json.sh
. "$lib/json.sh"
case "${1-}" in --help | -h | "") usage && exit 2 ;; esac
if [ "$1" = "--verify" ]; then
  [ $# -ge 2 ] || problem "--verify needs an image"
  shift
  # shellcheck source=scripts/release/verify.sh
  . "$lib/verify.sh"
  verify_main "$@"
fi
# shellcheck source=scripts/release/options.sh
. "$lib/options.sh"
# shellcheck source=scripts/release/messages.sh
. "$lib/messages.sh"
# shellcheck source=scripts/release/certificate.sh
. "$lib/certificate.sh"
# shellcheck source=scripts/release/output.sh
. "$lib/output.sh"
# shellcheck source=scripts/release/build.sh
. "$lib/build.sh"

parse_build_options "$@"
place_output
release_build
