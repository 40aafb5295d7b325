"""The image inspector for --verify and for the check after signing: the one
given with --inspector (a bare name looked up on PATH, as it is run), else
the one built from this tree. A built inspector is kept in a cache under the
SHA-256 of its own bytes, which tools/build_host_tools.sh records when it
builds it; the record of which hash this tree's sources gave is kept beside,
and an entry is run only when its bytes have that hash (a copy of it, taken
and hashed first, so that the file run is the file checked)."""
from __future__ import annotations

import hashlib
import json
import os
import shutil
import signal
import stat
import subprocess
import tempfile

from errors import Refused
from options import one_line

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def cache_dir() -> str:
    if os.environ.get("BOOTSTRAPPER_CACHE_DIR"):
        return os.environ["BOOTSTRAPPER_CACHE_DIR"]
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "kolvex-bootstrapper")


def sources_key(root: str = ROOT) -> str:
    """The version of the inspector's sources, empty without them."""
    folder = os.path.join(root, "tools", "image_inspector")
    if not os.path.isdir(folder):
        return ""
    digest = hashlib.sha256()
    names = sorted(n for n in os.listdir(folder) if n.endswith((".cpp", ".h")))
    for name in names + ["../build_host_tools.sh", "../../payload/payload_format.h"]:
        with open(os.path.join(folder, name), "rb") as source:
            digest.update(name.encode() + b"\0" + source.read())
    return digest.hexdigest()[:16]


def file_sha256(path: str) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def recorded_hash(binary: str) -> str:
    """The hash recorded beside BINARY when it was built ("" when none)."""
    try:
        with open(binary + ".sha256", encoding="ascii") as record:
            value = record.read().split()[0]
    except (OSError, IndexError, UnicodeDecodeError):
        return ""
    return value if len(value) == 64 and all(c in "0123456789abcdef" for c in value) else ""


def _trusted_record(path: str) -> bool:
    """A record written by this user and writable by no one else."""
    try:
        info = os.lstat(path)
    except OSError:
        return False
    return stat.S_ISREG(info.st_mode) and info.st_uid == os.getuid() and not info.st_mode & 0o022


def keep(binary: str, key: str = "") -> None:
    """Keeps BINARY, built from this tree, in the cache: under its own hash,
    with the record of this sources' version naming that hash."""
    key = key or sources_key()
    expected = recorded_hash(binary)
    if not key or not expected or file_sha256(binary) != expected:
        return
    cache = cache_dir()
    try:
        os.makedirs(cache, exist_ok=True)
        entry = os.path.join(cache, f"image_inspector-{expected}")
        if not (os.path.isfile(entry) and file_sha256(entry) == expected):
            descriptor, temporary = tempfile.mkstemp(prefix=".image_inspector.", dir=cache)
            with os.fdopen(descriptor, "wb") as copy, open(binary, "rb") as source:
                shutil.copyfileobj(source, copy)
            os.chmod(temporary, 0o755)
            os.replace(temporary, entry)
        descriptor, temporary = tempfile.mkstemp(prefix=".image_inspector.", dir=cache)
        with os.fdopen(descriptor, "w", encoding="ascii") as record:
            record.write(expected + "\n")
        os.chmod(temporary, 0o644)
        os.replace(temporary, os.path.join(cache, f"image_inspector-sources-{key}.sha256"))
    except OSError:
        pass  # no cache: the next verify builds it again


def _cached(key: str, scratch: str) -> str:
    """A copy in SCRATCH of the cached inspector of this sources' version
    whose bytes have the recorded hash, or ""."""
    cache = cache_dir()
    record = os.path.join(cache, f"image_inspector-sources-{key}.sha256")
    if not _trusted_record(record):
        return ""
    try:
        with open(record, encoding="ascii") as file:
            expected = file.read().strip()
        copy = os.path.join(scratch, "image_inspector")
        shutil.copyfile(os.path.join(cache, f"image_inspector-{expected}"), copy)
    except (OSError, UnicodeDecodeError):
        return ""
    if file_sha256(copy) != expected:
        os.unlink(copy)
        return ""
    os.chmod(copy, 0o755)
    return copy


def find(given: str | None, scratch: str) -> str:
    """The inspector to run: GIVEN, else the cached one, else one built now
    into SCRATCH (and kept in the cache)."""
    if given:
        path = given if "/" in given else (shutil.which(given) or "")
        if not path or not os.path.isfile(path) or not os.access(path, os.X_OK):
            raise Refused(f"--inspector: '{one_line(given)}' is not an executable file")
        return os.path.abspath(path)
    key = sources_key()
    if not key:
        raise Refused("no image inspector: the sources are not beside this script; give --inspector FILE "
                      "(a copy of build/bin/image_inspector)")
    cached = _cached(key, scratch)
    if cached:
        return cached
    tools = os.path.join(scratch, "tools")
    with open(os.path.join(scratch, "tools.log"), "wb") as log:
        result = subprocess.run(["sh", os.path.join(ROOT, "tools", "build_host_tools.sh"), tools],
                                stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    if result.returncode != 0:
        with open(os.path.join(scratch, "tools.log"), errors="replace") as log:
            first = next((line.strip() for line in log if "error" in line), "")
        raise Refused("the image inspector did not build (scripts/install-deps.sh installs what it needs): " + first)
    binary = os.path.join(tools, "image_inspector")
    keep(binary, key)
    return binary


def read_json(path: str) -> dict | None:
    """The inspector's JSON report; bytes that are not UTF-8 kept as
    surrogate escapes. None when it is not there or not JSON."""
    try:
        with open(path, "rb") as file:
            text = file.read().decode("utf-8", "surrogateescape")
        facts = json.loads(text)
    except (OSError, ValueError):
        return None
    return facts if isinstance(facts, dict) else None


def no_verdict(status: int, said: str) -> str:
    """Why the inspector that ended with STATUS (as stage.run gives it) and
    wrote SAID gave no report: how it ended when a signal killed it (the
    kernel's OOM killer, say), else its first "error:" line, else its exit
    code. Never empty."""
    if status < 0:
        try:
            name = f" ({signal.Signals(-status).name})"
        except ValueError:
            name = ""
        return f"the image inspector was killed by signal {-status}{name}"
    return first_error(said) or f"the image inspector ended with exit code {status} without a cause"


def first_error(said: str) -> str:
    """The first "error:" line of what the inspector wrote to SAID, "" when none."""
    try:
        with open(said, encoding="utf-8", errors="replace") as file:
            return next((line[len("error: "):].strip() for line in file if line.startswith("error: ")), "")
    except OSError:
        return ""
