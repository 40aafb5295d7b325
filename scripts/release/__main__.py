"""release.sh: builds a release image from a product archive and a setup
program, checks it with the image inspector, signs it when a key is given,
and writes the release record beside it; or, with --verify, checks a shipped
image. docs/releasing.md describes the options, outputs and exit codes:
0 released or verified; 1 --verify found the image failing; 2 refused before
anything was built; 3 the build, the signing or the check failed; 128+N
stopped by signal N."""
from __future__ import annotations

import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import program  # noqa: E402


def exit_code_after_flush(code: int) -> int:
    """CODE, once what is left of standard output is written. Where its reader
    has gone (a closed pipe), Python's own flush on the way out would fail and
    turn any code into 120: the rest goes nowhere, and a run that meant to end
    with 0 ends as one stopped by SIGPIPE."""
    try:
        sys.stdout.flush()
    except BrokenPipeError:
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return code if code != 0 else 128 + signal.SIGPIPE
    return code


if __name__ == "__main__":
    sys.exit(exit_code_after_flush(program.main(sys.argv[1:])))
