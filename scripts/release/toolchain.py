"""What the provenance record names besides the inputs: the source revision and the toolchain.

The compiler is the one CMake chose for the image, read from CMake's file API (a query written
into the build tree before it is configured, a reply CMake writes while configuring), not guessed
from the toolchain file or PATH. Each tool is named by the first line of its own --version; the
image inspector, which is built from this tree and has no version of its own, by its bytes.
"""

from __future__ import annotations

import glob
import hashlib
import json
import os
import subprocess

from provenance import SourceRevision, Tool

_QUERY = os.path.join(".cmake", "api", "v1", "query", "toolchains-v1")
_REPLY = os.path.join(".cmake", "api", "v1", "reply")


def _output(command: list[str]) -> str | None:
    try:
        result = subprocess.run(command, capture_output=True, stdin=subprocess.DEVNULL, check=False, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return result.stdout.decode("utf-8", "replace") if result.returncode == 0 else None


def source_revision(root: str) -> SourceRevision | None:
    """The commit checked out in root, and whether the checkout differs from it (untracked files
    count: the build may take them in); None when root is no git checkout or git is missing."""
    commit = _output(["git", "-C", root, "rev-parse", "--verify", "HEAD^{commit}"])
    status = _output(["git", "-C", root, "status", "--porcelain"])
    if commit is None or status is None:
        return None
    return SourceRevision(commit.strip(), tree_changed=status.strip() != "")


def ask_for_toolchains(build_tree: str) -> None:
    """Asks CMake, before the build tree is configured, to say which compilers it chose."""
    query = os.path.join(build_tree, _QUERY)
    os.makedirs(os.path.dirname(query), exist_ok=True)
    with open(query, "w", encoding="ascii"):
        pass


def chosen_compiler(build_tree: str, language: str = "CXX") -> str | None:
    """The path of the compiler CMake chose for language in a configured build tree, or None."""
    indexes = sorted(glob.glob(os.path.join(build_tree, _REPLY, "index-*.json")))
    if not indexes:
        return None
    try:
        with open(indexes[-1], encoding="utf-8") as index:
            objects = json.load(index).get("objects", [])
        reply = next(item["jsonFile"] for item in objects if item.get("kind") == "toolchains")
        with open(os.path.join(build_tree, _REPLY, reply), encoding="utf-8") as toolchains:
            entries = json.load(toolchains).get("toolchains", [])
    except (OSError, ValueError, StopIteration, KeyError, AttributeError):
        return None
    return next((entry["compiler"].get("path") for entry in entries
                 if entry.get("language") == language and isinstance(entry.get("compiler"), dict)), None)


def tool(program: str) -> Tool:
    """A tool by its name (no directory) and the first line of its --version ("unknown" when it
    cannot say)."""
    said = _output([program, "--version"])
    first = said.strip().splitlines()[0].strip() if said and said.strip() else "unknown"
    return Tool(os.path.basename(program), version=first)


def file_tool(path: str) -> Tool:
    """A tool by its name and its own bytes' SHA-256."""
    digest = hashlib.sha256()
    with open(path, "rb") as program:
        for block in iter(lambda: program.read(1 << 20), b""):
            digest.update(block)
    return Tool(os.path.basename(path), sha256=digest.hexdigest())
