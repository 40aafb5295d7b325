"""release.sh: builds a release image from a product archive and a setup
program, checks it with the image inspector, signs it when a key is given,
and writes the release record beside it; or, with --verify, checks a shipped
image. docs/releasing.md describes the options, outputs and exit codes:
0 released or verified; 1 --verify found the image failing; 2 refused before
anything was built; 3 the build, the signing or the check failed; 128+N
stopped by signal N."""
from __future__ import annotations

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import program  # noqa: E402

if __name__ == "__main__":
    sys.exit(program.main(sys.argv[1:]))
