import os
import signal
import subprocess
import sys
import time

import pytest

import stage
import supervisor

HERE = os.path.dirname(os.path.abspath(__file__))


def session_alive(session):
    return supervisor.session_members(session, os.getpid())


def test_a_stage_status_and_its_output(tmp_path):
    log = tmp_path / "log"
    with open(log, "wb") as file:
        status = stage.run(stage.Stages(environment=dict(os.environ)), "", ["sh", "-c", "echo out; echo err >&2; exit 7"],
                           tree="", log=file)
    assert status == 7
    assert log.read_text() == "out\nerr\n"


@pytest.mark.parametrize("how, status", [("kill -KILL $$", -9), ("kill -TERM $$", -15), ("exit 137", 137)])
def test_a_stage_killed_by_a_signal_is_told_from_one_that_exits_128_and_more(tmp_path, how, status):
    with open(tmp_path / "log", "wb") as file:
        assert stage.run(stage.Stages(environment=dict(os.environ)), "", ["sh", "-c", how], tree="", log=file) == status


def test_the_secret_reaches_descriptor_3_and_no_environment(tmp_path):
    out = tmp_path / "out"
    with open(out, "wb") as file:
        stage.run(stage.Stages(environment=dict(os.environ)), "",
                  ["sh", "-c", "cat /dev/fd/3; echo; env | grep -c s3cr3t || true"], tree="", log=file, secret=b"s3cr3t")
    assert out.read_text().split() == ["s3cr3t", "0"]


# More than a pipe holds, read whole or not read at all: the stage runs and
# ends either way, its status told.
@pytest.mark.parametrize("script, said", [
    ("wc -c < /dev/fd/3", "300000"),
    ("exit 5", ""),
])
def test_a_secret_larger_than_a_pipe_holds(tmp_path, script, said):
    out = tmp_path / "out"
    with open(out, "wb") as file:
        status = stage.run(stage.Stages(environment=dict(os.environ)), "", ["sh", "-c", script], tree="", log=file,
                           secret=b"x" * 300000, timeout=20)
    assert (status, out.read_text().strip()) == (0 if said else 5, said)


# A stage that ignores nothing and one that ignores TERM: each ends within the
# bound, whole, as soon as it is gone (no fixed wait).
@pytest.mark.parametrize("script, bound", [
    ("sleep 30 & sleep 30; wait", 1.5),
    ("trap '' TERM; sleep 30 & sleep 30; wait", 2.0),
])
def test_stopped_at_once_with_its_whole_session(tmp_path, script, bound):
    child = subprocess.Popen([sys.executable, "-c", f"""
import os, signal, sys, time
sys.path.insert(0, {os.path.join(HERE, '..', '..', '..', 'scripts', 'release')!r})
import stage
import supervisor
from errors import Stopped
def stopped(n, f): raise Stopped(n)
signal.signal(signal.SIGTERM, stopped)
stages = stage.Stages(environment=dict(os.environ))
try:
    stage.run(stages, '', ['sh', '-c', {script!r}], tree='', log=open({str(tmp_path / 'log')!r}, 'wb'))
except Stopped:
    stages.stop_all()
    sys.exit(143)
"""])
    session = None
    for _ in range(200):
        time.sleep(0.02)
        try:
            children = open(f"/proc/{child.pid}/task/{child.pid}/children").read().split()
        except OSError:
            children = []
        # The supervisor leads a session of its own once it has started.
        if children and os.getsid(int(children[0])) == int(children[0]):
            session = int(children[0])
            if len(session_alive(session)) >= 3:
                break
    assert session is not None
    time.sleep(0.1)
    started = time.monotonic()
    child.send_signal(signal.SIGTERM)
    assert child.wait(timeout=10) == 143
    assert time.monotonic() - started < bound
    assert session_alive(session) == []


def test_a_killed_release_takes_its_stage_and_tree_with_it(tmp_path):
    tree = tmp_path / "bootstrapper-release.test1"
    tree.mkdir()
    (tree / "file").write_text("x")
    child = subprocess.Popen([sys.executable, "-c", f"""
import os, sys
sys.path.insert(0, {os.path.join(HERE, '..', '..', '..', 'scripts', 'release')!r})
import stage
import supervisor
stage.run(stage.Stages(environment=dict(os.environ)), '', ['sleep', '30'], tree={str(tree)!r},
          log=open({str(tmp_path / 'log')!r}, 'wb'))
"""])
    session = None
    for _ in range(200):
        time.sleep(0.02)
        try:
            children = open(f"/proc/{child.pid}/task/{child.pid}/children").read().split()
        except OSError:
            children = []
        if children and os.getsid(int(children[0])) == int(children[0]) and len(session_alive(int(children[0]))) >= 2:
            session = int(children[0])
            break
    assert session is not None
    child.kill()
    child.wait()
    deadline = time.monotonic() + 2
    while (session_alive(session) or tree.exists()) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert session_alive(session) == []
    assert not tree.exists()
