"""The build of a release: configure and build in the temporary tree, and
the build's messages as one line each, in the words of release.sh's options."""
from __future__ import annotations

import os
import re

from options import RELEASE_OPTIONS

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def as_options(text: str) -> str:
    """The build's settings said as the options behind them (the longest
    setting first, so that BOOTSTRAPPER_ARCHIVE_NAME is not taken for
    BOOTSTRAPPER_ARCHIVE)."""
    text = text.replace("BOOTSTRAPPER_SETUP_ELEVATION=required", "--setup-elevation required")
    rows = sorted(((o.setting, o.name) for o in RELEASE_OPTIONS if o.setting), key=lambda row: -len(row[0]))
    for setting, name in rows:
        text = text.replace(setting, name)
    return text


def configure_command(tree: str, settings: list[str]) -> list[str]:
    return ["cmake", "-S", ROOT, "-B", tree, "-G", "Ninja",
            f"-DCMAKE_TOOLCHAIN_FILE={ROOT}/cmake/toolchain-i686-w64-mingw32.cmake", "-DBOOTSTRAPPER_BUILD_TESTS=OFF",
            "-DBOOTSTRAPPER_SIGN_AFTER_BUILD=ON", *settings]


def build_command(tree: str) -> list[str]:
    return ["cmake", "--build", tree, "--target", "bootstrapper"]


def configure_refusal_line(log: str) -> str:
    """The first CMake error of a configure log, as one line: its message
    without the "CMake Error at FILE:LINE" head and the call stack after it."""
    found, words = False, []
    for line in log.splitlines():
        if line.startswith("CMake Error"):
            if found:
                break
            found, words = True, []
            continue
        if found and re.match(r"^(Call Stack|-- |See also)", line):
            break
        if found and line.strip():
            words.append(line.strip())
    return as_options(" ".join(words))


def build_failure_line(log: str) -> str:
    """The inspector's rules that the linked image breaks, else the first
    compiler or linker error, else the failed step."""
    lines = log.splitlines()
    rules = [line for line in lines if line.startswith("error: ")]
    if rules:
        text = f"the linked image breaks {len(rules)} rule(s) and was deleted; the first: {rules[0][len('error: '):]}"
    else:
        compiler = next((line for line in lines if re.search(r": (fatal )?error: ", line)), None)
        step = next((line for line in lines if line.startswith("FAILED: ")), None)
        if compiler:
            text = compiler
        elif step:
            text = "the step failed: " + step[len("FAILED: "):][:200]
        else:
            text = lines[-1] if lines else ""
    return as_options(text)
