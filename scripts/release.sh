#!/bin/bash
# Builds a release image from a product archive and a setup program, checks
# it with the image inspector, signs it when a certificate is given, and
# writes the release record beside it; or checks a shipped image.
#   scripts/release.sh --archive FILE --setup FILE --route cabinet|plain|patch --version A.B.C.D [OPTION]...
#                      --out DIR | --out IMAGE.exe
#   scripts/release.sh --verify IMAGE [OPTION]...
#   scripts/release.sh --help      (every option, from the option table in scripts/release/options.sh)
# The key's password or the token's PIN, if any, is read from descriptor N
# (--sign-password-fd N, a pipe) or from the environment variable
# BOOTSTRAPPER_SIGN_PASSWORD, never from the command line; it stays in this
# script's memory and reaches osslsigncode through a pipe, never the
# environment of the build.
# --out DIR gives DIR/bootstrapper.exe; --out NAME.exe names the image. Beside
# the image go IMAGE.sha256 (sha256sum format) and the report, NAME.txt,
# written under temporary names and renamed into place when all are whole.
# An existing file of those names is replaced only when it is this script's
# own earlier output; anything else in the directory is left alone. --out is
# checked before the build: writable, with room for the image, and not
# being written by another release (one at a time into one directory; a
# second one is refused). The build tree is a temporary directory of its
# own, removed at the end, and with the next run when this one was killed;
# every stage dies with this script. The build's log is kept, and named,
# only when the release fails (--log FILE keeps it always; --verbose shows
# it as it is written). --report-json FILE is written on every outcome.
# Exit codes: 0 released or verified; 1 --verify found the image failing;
# 2 refused before anything was built; 3 the build, the signing or the check
# failed; 128+N stopped by signal N (TERM, INT, HUP and PIPE end a release at
# once and remove everything it made).
#
# Written for bash (arrays and local variables); started with sh, it runs
# itself again with bash.
if [ -z "${BASH_VERSION-}" ]; then exec bash "$0" "$@"; fi
root=$(cd "$(dirname "$0")/.." && pwd)
lib=$root/scripts/release
# shellcheck source=scripts/release/options.sh
. "$lib/options.sh"
# shellcheck source=scripts/release/common.sh
. "$lib/common.sh"
# shellcheck source=scripts/release/json.sh
. "$lib/json.sh"
# A command line that is wrong as a whole: the usage, then the problem.
usage_problem() {
  usage >&2
  problem "$@"
}
case "${1-}" in
  --help | -h) usage && exit 0 ;;
  "") usage >&2 && exit 2 ;;
esac
# The JSON report is asked for before anything else is read, so that a
# command line refused as a whole still gets one.
previous=""
for argument in "$@"; do
  if [ "$previous" = --report-json ]; then
    case "$argument" in *$'\n'* | *$'\r'*) ;; *) report_json=$(absolute "$argument") ;; esac
  fi
  previous=$argument
done
prepare_report_json
if [ "$1" = "--verify" ]; then
  [ $# -ge 2 ] || problem "--verify needs an image"
  shift
  # shellcheck source=scripts/release/inspector.sh
  . "$lib/inspector.sh"
  # shellcheck source=scripts/release/verify.sh
  . "$lib/verify.sh"
  verify_main "$@"
fi
# shellcheck source=scripts/release/messages.sh
. "$lib/messages.sh"
# shellcheck source=scripts/release/certificate.sh
. "$lib/certificate.sh"
# shellcheck source=scripts/release/output.sh
. "$lib/output.sh"
# shellcheck source=scripts/release/inspector.sh
. "$lib/inspector.sh"
# shellcheck source=scripts/release/build.sh
. "$lib/build.sh"

parse_build_options "$@"
place_output
check_inputs
release_build
