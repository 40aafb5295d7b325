#!/bin/sh
# Builds a release image, or checks a shipped one (--verify): the program is
# scripts/release/, run by Debian's own python3 whatever PATH puts first
# (docs/releasing.md; --help lists every option).
exec /usr/bin/python3 "$(cd "$(dirname "$0")" && pwd)/release/__main__.py" "$@"
