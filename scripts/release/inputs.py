"""The files a run is given: each checked for its true cause of refusal, and
known by identity (device and inode, through links), so that no output,
log or report of the run can name one of them, whatever the name."""
from __future__ import annotations

import dataclasses
import errno
import os
import stat

from errors import Refused
from options import one_line


@dataclasses.dataclass(frozen=True)
class Given:
    option: str
    path: str  # absolute
    identity: tuple[int, int]


def check_input(option: str, path: str) -> None:
    said = one_line(path)
    if "\n" in path or "\r" in path:
        raise Refused(f"{option}: '{said}' holds a line break, which no build setting can carry: rename the file or "
                      "link it under a plain name")
    if os.path.islink(path) and not os.path.exists(path):
        raise Refused(f"{option}: '{said}' is a symbolic link to nothing")
    try:
        info = os.stat(path)
    except OSError as error:
        if error.errno == errno.ENOENT:
            raise Refused(f"{option}: '{said}' does not exist") from None
        raise Refused(f"{option}: '{said}' cannot be read: {error.strerror}") from None
    if stat.S_ISDIR(info.st_mode):
        raise Refused(f"{option}: '{said}' is a directory, not a file")
    if stat.S_ISFIFO(info.st_mode):
        raise Refused(f"{option}: '{said}' is a FIFO (a named pipe), not a file: give the file itself")
    if not stat.S_ISREG(info.st_mode):
        raise Refused(f"{option}: '{said}' is not a regular file")
    try:
        os.close(os.open(path, os.O_RDONLY | os.O_NONBLOCK))
    except OSError as error:
        raise Refused(f"{option}: '{said}' cannot be read: {error.strerror}") from None


def identity(path: str) -> tuple[int, int] | None:
    """Device and inode of what PATH names, through links; None for nothing."""
    try:
        info = os.stat(path)
    except OSError:
        return None
    return (info.st_dev, info.st_ino)


def given(pairs: list[tuple[str, str]]) -> list[Given]:
    """Checks each (option, path) given, in the order given."""
    files = []
    for option, path in pairs:
        check_input(option, path)
        files.append(Given(option, path, identity(path)))  # type: ignore[arg-type]
    return files


def refuse_if_given(option: str, path: str, files: list[Given]) -> None:
    """Refuses an output, a log or a report that names a file the run was given."""
    own = identity(path)
    if own is None:
        return
    for file in files:
        if file.identity == own:
            raise Refused(f"{option}: '{one_line(path)}' is the file given with {file.option} ('{one_line(file.path)}'); "
                          "it is left as it is: choose another name")
