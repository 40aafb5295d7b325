import os
import signal
import stat

import pytest

import certificate
from errors import Refused


def test_a_password_openssl_never_reads_is_a_refusal_not_a_sigpipe(tmp_path, monkeypatch):
    # An openssl that says the password is wrong without reading it, and a
    # password larger than a pipe holds: the release's handler takes SIGPIPE
    # for a closed standard output.
    openssl = tmp_path / "openssl"
    openssl.write_text("#!/bin/sh\necho 'mac verify failure' >&2\nexit 1\n")
    openssl.chmod(stat.S_IRWXU)
    monkeypatch.setenv("PATH", f"{tmp_path}{os.pathsep}{os.environ['PATH']}")
    (tmp_path / "key.p12").write_bytes(b"not read")

    def stopped(signum, frame):
        raise AssertionError("SIGPIPE reached the release")

    before = signal.signal(signal.SIGPIPE, stopped)
    try:
        with pytest.raises(Refused, match="does not open the PKCS#12 file"):
            certificate.check_signing_certificate("", str(tmp_path / "key.p12"), b"x" * 300000, "given")
    finally:
        signal.signal(signal.SIGPIPE, before)
