"""How a run ends when it does not succeed: an exception that carries the
exit code and the one line that names the cause."""
from __future__ import annotations


class Finish(Exception):
    def __init__(self, code: int, cause: str, usage: bool = False):
        super().__init__(cause)
        self.code = code
        self.cause = cause
        self.usage = usage


class Refused(Finish):
    """Refused before anything was built: exit 2."""

    def __init__(self, cause: str, usage: bool = False):
        super().__init__(2, cause, usage)


class Failed(Finish):
    """The build, the signing or the check of the image failed: exit 3."""

    def __init__(self, cause: str):
        super().__init__(3, cause)


class Stopped(BaseException):
    """TERM, INT, HUP or PIPE: raised by the signal handler wherever the run is."""

    def __init__(self, signum: int):
        super().__init__(signum)
        self.signum = signum
