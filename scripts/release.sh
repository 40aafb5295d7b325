#!/bin/sh
# Builds a release image, or checks a shipped one (--verify): the program is
# scripts/release/, run by scripts/release/launch.sh (docs/releasing.md;
# --help lists every option).
case $0 in */*) here=${0%/*} ;; *) here=. ;; esac
program=$here/release/__main__.py
# shellcheck source=release/launch.sh
. "$here/release/launch.sh"
