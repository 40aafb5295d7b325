"""The facts of a run as one record, and the writers that receive it: the
JSON report (--report-json) here; another record (a provenance, say) is one
more writer beside it. JSON is written by the json module, as UTF-8: a byte
of a path that is not UTF-8 is written as the escape \\udcXX (XX its value,
as Python's surrogateescape reads it; os.fsencode gives the bytes back)."""
from __future__ import annotations

import dataclasses
import json
import os
import stat
import tempfile
import time
from typing import Callable

VERDICTS = {0: None, 1: "FAILED", 2: "refused", 3: "failed"}


@dataclasses.dataclass
class InputFact:
    option: str
    path: str
    sha256: str


@dataclasses.dataclass
class Record:
    """What a run did and found. Filled as the run goes; the writers read it
    once the outcome is known."""

    mode: str  # "release" or "verify"
    started: float = dataclasses.field(default_factory=time.time)
    finished: float = 0.0
    image: str | None = None
    inputs: list[InputFact] = dataclasses.field(default_factory=list)
    settings: list[str] = dataclasses.field(default_factory=list)
    inspection: dict | None = None  # the inspector's JSON report of the image
    signer: str | None = None
    signer_sha256: str | None = None
    signer_subject: str | None = None
    stamp_time: str | None = None
    stamp_authority: str | None = None
    stamp_url: str | None = None
    checks: list[tuple[str, str, str]] = dataclasses.field(default_factory=list)
    provenance: dict | None = None  # the provenance record written, or what verify checked of it
    outputs: list[str] = dataclasses.field(default_factory=list)
    exit_code: int = 0
    cause: str | None = None
    verdict: str = ""

    def check(self, name: str, verdict: str, detail: str) -> None:
        self.checks.append((name, verdict, detail))

    def end(self, code: int, cause: str | None, stopped: bool = False) -> None:
        self.finished = time.time()
        self.exit_code = code
        self.cause = cause
        if code == 0:
            self.verdict = "verified" if self.mode == "verify" else "released"
        else:
            self.verdict = "stopped" if stopped or code not in VERDICTS else VERDICTS[code]  # type: ignore[assignment]


Writer = Callable[[Record], None]


def _fact(facts: dict | None, *path: str):
    value = facts
    for key in path:
        if not isinstance(value, dict):
            return None
        value = value.get(key)
    return value


def as_json(record: Record) -> dict:
    facts = record.inspection
    setup = _fact(facts, "setup_program") or {}
    report: dict = {
        "image": record.image,
        "image_sha256": _fact(facts, "image_sha256"),
        "version": _fact(facts, "version"),
        "route": _fact(facts, "route") if _fact(facts, "route") not in (None, "none") else None,
        "archive_sha256": _fact(facts, "archive", "sha256"),
        "setup_program_sha256": setup.get("sha256") if isinstance(setup, dict) else None,
        "setup_patch_sha256": _fact(facts, "setup_patch_sha256"),
        "payload": [{"type": p.get("type"), "name": p.get("name"), "bytes": p.get("bytes"), "language": p.get("language"),
                     "sha256": p.get("sha256")} for p in (_fact(facts, "payload") or []) if isinstance(p, dict)],
        "setup_program": {"description": setup.get("description") if isinstance(setup, dict) else None,
                          "elevation": setup.get("elevation") if isinstance(setup, dict) else None},
        "signature": {"signer": record.signer, "signer_sha256": record.signer_sha256,
                      "signer_subject_rfc2253": record.signer_subject, "timestamp_time": record.stamp_time,
                      "timestamp_authority": record.stamp_authority, "timestamp_url": record.stamp_url},
        "checks": {name: {"verdict": verdict, "detail": detail} for name, verdict, detail in record.checks},
    }
    if record.mode == "verify" and facts is not None:
        report["signatures"] = facts.get("signatures") or []
        report["expected_signer"] = facts.get("expected_signer")
    report["provenance"] = record.provenance
    report["exit_code"] = record.exit_code
    report["cause"] = record.cause
    report["verdict"] = record.verdict
    return report


def encode(report: dict) -> bytes:
    """One top-level field a line, each value on its line; always UTF-8."""
    lines = [f"  {json.dumps(key)}: {json.dumps(value, ensure_ascii=False)}" for key, value in report.items()]
    text = "{\n" + ",\n".join(lines) + "\n}\n"
    # Only the surrogate escapes of bytes that were not UTF-8 are left to
    # encode; backslashreplace writes them as the JSON escape \udcXX.
    return text.encode("utf-8", "backslashreplace")


def file_mode() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return 0o666 & ~mask


def write_atomically(path: str, data: bytes) -> None:
    """DATA under a temporary name beside PATH, renamed into place: whole or
    not at all. Raises OSError."""
    directory, name = os.path.split(path)
    descriptor, temporary = tempfile.mkstemp(prefix=f".{name}.", suffix=".release-tmp", dir=directory)
    try:
        with os.fdopen(descriptor, "wb") as file:
            file.write(data)
            file.flush()
            os.fsync(file.fileno())
        os.chmod(temporary, file_mode())
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def sweep_temporaries(path: str, suffix: str) -> None:
    """The temporary names beside PATH that a killed run left (".NAME.XXXXXXXX"
    and SUFFIX, regular files of this user's): whole outputs never have them."""
    directory, name = os.path.split(path)
    prefix = f".{name}."
    try:
        entries = os.listdir(directory)
    except OSError:
        return
    for entry in entries:
        middle = entry[len(prefix):-len(suffix)] if entry.startswith(prefix) and entry.endswith(suffix) else ""
        if len(middle) != 8 or not middle.replace("_", "").isalnum():
            continue
        full = os.path.join(directory, entry)
        try:
            info = os.lstat(full)
            if stat.S_ISREG(info.st_mode) and info.st_uid == os.getuid():
                os.unlink(full)
        except OSError:
            pass


def json_writer(path: str) -> Writer:
    def write(record: Record) -> None:
        write_atomically(path, encode(as_json(record)))
    return write


def is_earlier_report(path: str) -> bool:
    """A JSON report of an earlier run: an object with one of our verdicts."""
    try:
        if os.path.getsize(path) > 64 << 20:
            return False
        with open(path, "rb") as file:
            value = json.loads(file.read().decode("utf-8", "surrogateescape"))
    except (OSError, ValueError):
        return False
    return isinstance(value, dict) and value.get("verdict") in ("released", "verified", "FAILED", "refused", "failed",
                                                                "stopped")
