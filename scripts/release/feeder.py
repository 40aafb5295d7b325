"""Bytes handed to a child on a pipe, written by a thread of its own.

A pipe holds only so much: written by the release itself, more than that would
block it until the child read, and a child that never reads would hold it for
good. A reader gone early (the child ended, or never started) ends the thread:
it blocks SIGPIPE and takes the one its write raised, so that the signal never
reaches the release's own handler, which would take it for a closed standard
output. What the child never read is dropped with the pipe."""
from __future__ import annotations

import os
import signal
import threading


def feed(writer: int, data: bytes) -> threading.Thread:
    """The thread, started, that writes DATA to the pipe end WRITER and then
    closes it. Where the child runs code of ours between fork and exec (a
    preexec_fn), start it once the child has started: a thread alive at the
    fork could leave that code stuck on a lock it held."""

    def write() -> None:
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGPIPE})
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(writer, view):]
        except BrokenPipeError:
            signal.sigtimedwait({signal.SIGPIPE}, 0)
        finally:
            os.close(writer)

    thread = threading.Thread(target=write, daemon=True)
    thread.start()
    return thread
