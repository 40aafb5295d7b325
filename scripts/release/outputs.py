"""Where the image, its .sha256, its report and its provenance record go, what
may be replaced there, the checks of the output directory before any work,
and the writing of the four as one set.

The set is staged whole in a fresh directory inside --out
(.NAME.exe.release-XXXXXXXX), each file written and flushed, then marked
complete (the file "complete"), then renamed into place: the report, the
provenance record, then the record (.sha256), the image last, and the empty staging directory
removed. At every instant --out holds the whole earlier set, the whole new
one, or a staging directory that the next release into it recognises:
marked, it is completed (the renames that are left, in the same order);
unmarked, it is removed. The image goes last because it is what is shipped
and run: while it is the earlier one, its record and report may already be
new, and verify then says so; once it is new, so is the rest of its set. A
rename that fails removes nothing: the earlier outputs it did not replace
stay, and the marked staging directory is completed by the next release."""
from __future__ import annotations

import dataclasses
import fcntl
import os
import shutil
import stat
import tempfile
from typing import Callable

import provenance
from errors import Failed, Refused
from inspector import file_sha256
from options import absolute, one_line

STAGING = ".release-"
MARK = "complete"


@dataclasses.dataclass(frozen=True)
class Places:
    image: str
    directory: str
    sums: str
    report: str
    provenance: str

    def names(self) -> tuple[str, str, str, str]:
        """In the order of their renaming: the image last."""
        return (self.report, self.provenance, self.sums, self.image)


def place(out: str, say: Callable[[str], None]) -> Places:
    if out.lower().endswith(".exe"):
        image = absolute(out)
    else:
        trimmed = out.rstrip("/") or "/"
        if not out.endswith("/") and not os.path.isdir(out):
            say(f"--out: '{out}' does not end in .exe: the image goes into the new directory {trimmed}/")
        image = os.path.join(absolute(trimmed), "bootstrapper.exe")
    while image.startswith("//"):
        image = image[1:]
    directory = os.path.dirname(image)
    return Places(image, directory, image + ".sha256", os.path.splitext(image)[0] + ".txt",
                  os.path.join(directory, provenance.record_name(os.path.basename(image))))


def _regular(path: str) -> bool:
    try:
        return stat.S_ISREG(os.lstat(path).st_mode)
    except OSError:
        return False


def earlier_output(places: Places) -> bool:
    """An image with its .sha256 and report, as a release writes them, and its provenance record
    when there is one (a release before the records wrote none)."""
    if not all(_regular(p) for p in (places.image, places.sums, places.report)):
        return False
    digest = file_sha256(places.image)
    if os.path.lexists(places.provenance):
        try:
            line = provenance.read_record(places.provenance) if _regular(places.provenance) else None
        except provenance.ProvenanceError:
            line = None
        if line is None or not provenance.names_subject(line, digest):
            return False
    try:
        with open(places.sums, "rb") as file:
            if file.read() != f"{digest}  {os.path.basename(places.image)}\n".encode("utf-8", "surrogateescape"):
                return False
        with open(places.report, "rb") as file:
            return f"image sha256: {digest}".encode() in file.read().splitlines()
    except OSError:
        return False


def make_directory(path: str, made: list[str]) -> None:
    """Makes PATH and its missing parents, remembering each one made (the
    deepest first)."""
    missing = []
    probe = path
    while not os.path.isdir(probe):
        missing.append(probe)
        parent = os.path.dirname(probe)
        if parent == probe:
            break
        probe = parent
    try:
        os.makedirs(path, exist_ok=True)
    except OSError as error:
        raise Refused(f"--out: cannot make the directory '{one_line(path)}': {error.strerror}") from None
    made[:0] = missing


def complete_or_remove(places: Places) -> None:
    """The staging directories a killed or failed release left in --out."""
    prefix = "." + os.path.basename(places.image) + STAGING
    for entry in os.listdir(places.directory):
        path = os.path.join(places.directory, entry)
        if not entry.startswith(prefix) or os.path.islink(path) or not os.path.isdir(path):
            continue
        if os.stat(path).st_uid != os.getuid():
            continue
        if os.path.isfile(os.path.join(path, MARK)):
            for final in places.names():
                staged = os.path.join(path, os.path.basename(final))
                if os.path.isfile(staged):
                    os.replace(staged, final)
        shutil.rmtree(path, ignore_errors=True)


def guard(places: Places, expected_bytes: int, made: list[str]) -> int:
    """Before the build: the directory made, locked for this release (a second
    one into it is refused while this one runs), written into once, its free
    space compared with the image's expected size, what a killed release left
    completed or removed, and the names checked. Returns the lock's descriptor."""
    directory = places.directory
    if os.path.lexists(directory) and not os.path.isdir(directory):
        raise Refused(f"--out: '{one_line(directory)}' exists and is not a directory")
    make_directory(directory, made)
    try:
        lock = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError as error:
        raise Refused(f"--out: cannot open the directory '{one_line(directory)}': {error.strerror}") from None
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(lock)
        raise Refused(f"--out: another release is writing into '{one_line(directory)}' now; one release at a time into "
                      "one directory: start this one when that one has ended, or choose another --out") from None
    try:
        descriptor, probe = tempfile.mkstemp(prefix=".release-probe.", dir=directory)
        os.close(descriptor)
        os.unlink(probe)
    except OSError as error:
        raise Refused(f"--out: cannot write into '{one_line(directory)}': {error.strerror}") from None
    space = os.statvfs(directory)
    free = space.f_bavail * space.f_frsize
    if free < expected_bytes:
        raise Refused(f"--out: '{one_line(directory)}' has {free} bytes free, and the image with its record needs about "
                      f"{expected_bytes} (No space left on device)")
    complete_or_remove(places)
    for name in (places.image, places.sums, places.report, places.provenance):
        if (os.path.lexists(name)) and not (_regular(name) and earlier_output(places)):
            raise Refused(f"--out: '{one_line(name)}' exists and is not an earlier output of release.sh (an image with "
                          "its .sha256 and report); it is left as it is: remove it yourself, or choose another --out")
    return lock


def _write(path: str, data: bytes) -> None:
    with open(path, "xb") as file:
        file.write(data)
        file.flush()
        os.fsync(file.fileno())


def stage_set(places: Places, built: str, digest: str, report: bytes, record: bytes, mode: int,
              copied: Callable[[], None] = lambda: None) -> str:
    """The new set, whole, in a fresh staging directory inside --out (COPIED is
    called once the image is in it, for the tests). Raises Failed, or what
    stops the run, with the staging directory removed."""
    try:
        staging = tempfile.mkdtemp(prefix="." + os.path.basename(places.image) + STAGING, dir=places.directory)
    except OSError as error:
        raise Failed(f"cannot write into {places.directory}: {error.strerror}") from None
    image = os.path.join(staging, os.path.basename(places.image))
    try:
        try:
            with open(built, "rb") as source, open(image, "xb") as copy:
                shutil.copyfileobj(source, copy, 1 << 20)
                copy.flush()
                os.fsync(copy.fileno())
        except OSError as error:
            raise Failed(f"cannot copy the image to {image}: {error.strerror}") from None
        copied()
        if file_sha256(image) != digest:
            raise Failed(f"the copy {image} differs from the built image")
        for final, data in ((places.report, report), (places.provenance, record),
                            (places.sums, f"{digest}  {os.path.basename(places.image)}\n".encode("utf-8", "surrogateescape"))):
            staged = os.path.join(staging, os.path.basename(final))
            try:
                _write(staged, data)
            except OSError as error:
                raise Failed(f"cannot write {staged}: {error.strerror}") from None
        for name in places.names():
            os.chmod(os.path.join(staging, os.path.basename(name)), mode)
        try:
            _write(os.path.join(staging, MARK), b"")
        except OSError as error:
            raise Failed(f"cannot write into {staging}: {error.strerror}") from None
    except BaseException:
        shutil.rmtree(staging, ignore_errors=True)
        raise
    return staging


def commit(places: Places, staging: str, between: Callable[[str], None] = lambda name: None) -> None:
    """Renames the staged set into place: the report, the record, the image
    last (BETWEEN is called after each rename, for the tests). A failure
    leaves the marked staging directory for the next release to complete."""
    for final in places.names():
        staged = os.path.join(staging, os.path.basename(final))
        try:
            os.replace(staged, final)
        except OSError as error:
            raise Failed(f"cannot rename {staged} to {final}: {error.strerror}; the next release into "
                         f"{places.directory} completes the set") from None
        between(final)
    shutil.rmtree(staging, ignore_errors=True)
