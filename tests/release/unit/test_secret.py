import os
import subprocess
import sys

import pytest

import sign

RELEASE = os.path.dirname(os.path.abspath(sign.__file__))
LAUNCH = os.path.join(RELEASE, "launch.sh")
# What the program sees: the secret taken, its starting environment, the
# descriptors it holds, and what the caller's descriptor 9 still holds.
PROBE = f"""
import os, sys
sys.path.insert(0, {RELEASE!r})
import sign
descriptor = os.environ.get(sign.SECRET_FD_VARIABLE)
secret = sign.take_environment_secret()
with open("/proc/self/environ", "rb") as file:
    environ = file.read()
def is_open(d):
    try:
        return os.fstat(d) is not None
    except OSError:
        return False
open_now = [d for d in range(3, 10) if is_open(d)]
callers = os.read(9, 100) if 9 in open_now else b""
print(repr((secret, descriptor, b"BOOTSTRAPPER_SIGN_PASSWORD=" in environ, open_now, callers)))
"""


def launched(tmp_path, environment: dict, caller: str = ""):
    """The probe run by the launcher, from a shell that first runs CALLER."""
    probe = tmp_path / "probe.py"
    probe.write_text(PROBE)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), **environment}
    result = subprocess.run(["sh", "-c", caller + '\nprogram=$1; shift; . "$0"', LAUNCH, str(probe)], env=env,
                            stdout=subprocess.PIPE, check=True)
    return eval(result.stdout.decode())


@pytest.mark.parametrize("value, secret", [("1234", b"1234"), ("a b\nc\n", b"a b\nc\n"), ("", None)])
def test_the_launcher_hands_the_secret_on_a_pipe_and_not_in_the_environment(tmp_path, value, secret):
    taken, descriptor, in_environment, open_now, _ = launched(tmp_path, {sign.SECRET_VARIABLE: value})
    assert (taken, descriptor, in_environment, open_now) == (secret, "9", False, [])


def test_the_launcher_covers_no_descriptor_the_caller_gave(tmp_path):
    result = launched(tmp_path, {sign.SECRET_VARIABLE: "1234"}, "exec 9<<EOF\nthe caller's\nEOF")
    assert result == (b"1234", "8", False, [9], b"the caller's\n")


def test_a_caller_holding_every_descriptor_is_refused_rather_than_covered(tmp_path):
    (tmp_path / "probe.py").write_text(PROBE)
    caller = " ".join(f"{d}</dev/null" for d in range(3, 10))
    result = subprocess.run(["sh", "-c", f'exec {caller}\nprogram=$1; shift; . "$0"', LAUNCH, str(tmp_path / "probe.py")],
                            env={sign.SECRET_VARIABLE: "1234"}, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert (result.returncode, result.stdout) == (2, b"")
    assert b"descriptors 3 to 9 are all open" in result.stderr


def test_without_the_launcher_the_variable_itself_is_taken_out(monkeypatch):
    monkeypatch.delenv(sign.SECRET_FD_VARIABLE, raising=False)
    monkeypatch.setenv(sign.SECRET_VARIABLE, "5678")
    assert sign.take_environment_secret() == b"5678"
    assert sign.SECRET_VARIABLE not in os.environ


def test_a_descriptor_that_is_no_pipe_is_not_read(tmp_path):
    (tmp_path / "file").write_text("not a secret\n")
    code = f"import sys; sys.path.insert(0, {RELEASE!r}); import sign; print(sign.take_environment_secret())"
    result = subprocess.run(["sh", "-c", 'exec 9<"$1"; exec "$2" -c "$3"', "sh", str(tmp_path / "file"), sys.executable,
                             code], env={sign.SECRET_FD_VARIABLE: "9"}, stdout=subprocess.PIPE, check=True)
    assert result.stdout == b"None\n"
