#!/bin/sh
# sign-image.sh IMAGE OPTION...: signs IMAGE in place (a build with cmake
# alone runs it); the signing is scripts/release/sign.py's, which lists the
# options, run by scripts/release/launch.sh.
case $0 in */*) here=${0%/*} ;; *) here=. ;; esac
program=$here/../scripts/release/sign.py
# shellcheck source=../scripts/release/launch.sh
. "$here/../scripts/release/launch.sh"
