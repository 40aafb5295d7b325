"""supervisor.py PARENT TREE LOG SECRET -- COMMAND...: one stage of a release.

Started by the release in a session of its own, with the kernel told to send
it SIGUSR1 the moment the release dies (SIGKILL included). It runs COMMAND in
its session and ends as COMMAND ended: with its exit status, or killed by
the same signal (so that the release can tell a stage the kernel's OOM
killer ended from one that exited 137). When the release is gone it
ends the whole session (ninja's jobs and osslsigncode among them) and removes
the release's temporary TREE and, when not empty, the unkept LOG, so that
nothing of a killed release goes on working. TERM, INT, HUP or PIPE from a
living release (its own stop) only ends the session. SECRET is "fd3" when
this process's standard input holds the secret for COMMAND's descriptor 3,
"stdin" when COMMAND reads it on its standard input, else "none".
The standard library only: this runs for each stage."""
from __future__ import annotations

import ctypes
import os
import resource
import shutil
import signal
import subprocess
import sys
import time

PR_SET_CHILD_SUBREAPER = 36
STOP_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGPIPE)
# Blocked by the release before this starts, unblocked once they are caught.
CAUGHT = STOP_SIGNALS + (signal.SIGUSR1,)
# Members that ignore TERM this long get KILL; an empty session ends the wait at once.
GRACE_SECONDS = 0.5


def session_members(session: int, me: int) -> list[int]:
    """The living processes of SESSION but this one, as /proc shows them now."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == me:
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as stat:
                fields = stat.read().rsplit(b")", 1)[1].split()
        except OSError:
            continue
        # After the name: state, ppid, pgrp, session.
        if fields[0] != b"Z" and int(fields[3]) == session:
            members.append(int(entry))
    return members


def reap() -> None:
    """Orphans of the session become our children (a subreaper): reaped here."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def end_session(session: int = 0) -> None:
    """TERM to every member of SESSION (this process's own by default) seen
    alive, KILL to those still alive after the grace; returns as soon as none
    is left."""
    me = os.getpid()
    session = session or os.getsid(0)
    termed: set[int] = set()
    deadline = time.monotonic() + GRACE_SECONDS
    while True:
        reap()
        members = session_members(session, me)
        if not members:
            return
        late = time.monotonic() > deadline
        for pid in members:
            if late or pid not in termed:
                try:
                    os.kill(pid, signal.SIGKILL if late else signal.SIGTERM)
                except ProcessLookupError:
                    pass
                termed.add(pid)
        time.sleep(0.01)


def remove_tree(tree: str) -> None:
    name = os.path.basename(tree)
    if not (name.startswith("bootstrapper-release.") or name.startswith("bootstrapper-verify.")):
        return
    try:
        if os.path.isdir(tree) and not os.path.islink(tree) and os.stat(tree).st_uid == os.getuid():
            shutil.rmtree(tree, ignore_errors=True)
    except OSError:
        pass


def main(argv: list[str]) -> int:
    parent, tree, log, secret = int(argv[1]), argv[2], argv[3], argv[4]
    command = argv[6:]

    def orphaned(signum, frame):
        for s in STOP_SIGNALS + (signal.SIGUSR1,):
            signal.signal(s, signal.SIG_IGN)
        end_session()
        remove_tree(tree)
        if log:
            try:
                os.unlink(log)
            except OSError:
                pass
        os._exit(137)

    def stopped(signum, frame):
        for s in STOP_SIGNALS + (signal.SIGUSR1,):
            signal.signal(s, signal.SIG_IGN)
        end_session()
        os._exit(128 + signum)

    signal.signal(signal.SIGUSR1, orphaned)
    for s in STOP_SIGNALS:
        signal.signal(s, stopped)
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, CAUGHT)
    # Died before the parent-death signal was asked for: the parent is someone else now.
    if os.getppid() != parent:
        orphaned(signal.SIGUSR1, None)
    stdin: int | None = subprocess.DEVNULL
    pass_fds: tuple[int, ...] = ()
    if secret == "fd3":
        os.dup2(0, 3)
        pass_fds = (3,)
    elif secret == "stdin":
        stdin = None
    try:
        child = subprocess.Popen(command, stdin=stdin, pass_fds=pass_fds)
    except OSError as error:
        print(f"cannot run {command[0]}: {error.strerror}", file=sys.stderr)
        return 127
    status = child.wait()
    end_session()
    if status < 0:
        die_by(-status)
    return status


def die_by(signum: int) -> None:
    """Ends this process by SIGNUM, its default action, without a core file."""
    for s in CAUGHT:
        signal.signal(s, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    if signum != signal.SIGKILL:  # whose action cannot be set
        signal.signal(signum, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, (signum,))
    os.kill(os.getpid(), signum)
    os._exit(128 + signum)  # a signal whose default is to go on: the shell's convention


if __name__ == "__main__":
    sys.exit(main(sys.argv))
