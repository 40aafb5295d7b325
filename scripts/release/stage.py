"""The running of each stage: in a session and process group of its own,
under scripts/release/supervisor.py, which the kernel tells when the release
dies (a parent-death signal), so that nothing of a killed release goes on
working. A stage is signalled only through its supervisor, a child not yet
reaped, so no process id is signalled that was not seen alive."""
from __future__ import annotations

import ctypes
import dataclasses
import os
import signal
import subprocess
import sys
import time
from typing import Callable, IO

import feeder
import supervisor

PR_SET_PDEATHSIG = 1
SUPERVISOR = os.path.abspath(supervisor.__file__)


@dataclasses.dataclass
class Stages:
    """The stages running now (at most one but for tests), the release's own
    pid, and the program the tests of interruption run at each point."""

    running: list[subprocess.Popen] = dataclasses.field(default_factory=list)
    hook: str = ""
    hooked: set[str] = dataclasses.field(default_factory=set)
    environment: dict[str, str] = dataclasses.field(default_factory=dict)

    def stop_all(self) -> None:
        """Ends each running stage at once: its supervisor ends its session."""
        for process in self.running:
            if process.poll() is None:
                try:
                    process.send_signal(signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for process in self.running:
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            # What of its session may have outlived a supervisor that was
            # killed or stopped before it could end it (its session is its pid).
            supervisor.end_session(process.pid)
        self.running.clear()


def _child_setup(parent: int) -> Callable[[], None]:
    def setup() -> None:
        os.setsid()
        # Held until the supervisor can catch them (the mask outlives exec),
        # so that a release killed while the supervisor starts still has its
        # stage ended and its tree removed.
        signal.pthread_sigmask(signal.SIG_BLOCK, supervisor.CAUGHT)
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGUSR1, 0, 0, 0)
    return setup


def run(stages: Stages, point: str, command: list[str], *, tree: str, log: IO[bytes] | int, err: IO[bytes] | int | None = None,
        unkept_log: str = "", secret: bytes | None = None, secret_on: str = "fd3", timeout: float | None = None,
        follow: Callable[[], None] | None = None, environment: dict[str, str] | None = None) -> int:
    """Runs COMMAND as a stage; its output goes to LOG (its errors to ERR when
    given). With a SECRET, it reaches the command through a pipe: on
    descriptor 3 (secret_on "fd3") or its standard input ("stdin"). Returns its
    exit status, or -N when it was killed by signal N (124 when TIMEOUT ran
    out). At POINT the test hook runs once, while the stage is under way."""
    stdin: int = subprocess.DEVNULL
    reader = writer = -1
    mode = "none"
    if secret is not None:
        reader, writer = os.pipe()
        stdin = reader
        mode = secret_on
    env = dict(environment if environment is not None else stages.environment)
    if tree:
        os.makedirs(os.path.join(tree, "tmp"), exist_ok=True)
        env["TMPDIR"] = os.path.join(tree, "tmp")
    try:
        process = subprocess.Popen(
            [sys.executable, SUPERVISOR, str(os.getpid()), tree, unkept_log, mode, "--", *command],
            stdin=stdin, stdout=log, stderr=err if err is not None else log, env=env,
            preexec_fn=_child_setup(os.getpid()))
    except BaseException:
        if writer >= 0:
            os.close(writer)
        raise
    finally:
        if reader >= 0:
            os.close(reader)
    if writer >= 0:
        feeder.feed(writer, secret)
    stages.running.append(process)
    try:
        if stages.hook and point and point not in stages.hooked:
            stages.hooked.add(point)
            subprocess.run([stages.hook, point, str(os.getpid())], stdin=subprocess.DEVNULL)
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            try:
                status = process.wait(timeout=0.2 if follow else (None if deadline is None else
                                                                   max(0.0, deadline - time.monotonic())))
                break
            except subprocess.TimeoutExpired:
                if follow:
                    follow()
                if deadline is not None and time.monotonic() >= deadline:
                    process.send_signal(signal.SIGTERM)
                    process.wait()
                    status = 124
                    break
        if follow:
            follow()
    finally:
        if process.returncode is not None and process in stages.running:
            stages.running.remove(process)
    return status


def hook(stages: Stages, point: str) -> None:
    """The test hook at a point that runs no stage."""
    if stages.hook and point not in stages.hooked:
        stages.hooked.add(point)
        subprocess.run([stages.hook, point, str(os.getpid())], stdin=subprocess.DEVNULL)
