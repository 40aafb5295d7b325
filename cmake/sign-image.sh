#!/bin/sh
# sign-image.sh IMAGE OPTION...: signs IMAGE in place (a build with cmake
# alone runs it); the signing is scripts/release/sign.py's, which lists the
# options. Debian's own python3, whatever PATH puts first.
exec /usr/bin/python3 "$(cd "$(dirname "$0")/.." && pwd)/scripts/release/sign.py" "$@"
