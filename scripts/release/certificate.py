"""Certificates read with openssl: the signing certificate checked before the
build (expired, not yet valid, or without the codeSigning purpose: refused
before anything is built, signed or sent to a timestamp authority), and the
self-signed ones of a CA file, the only trust anchors of the check after
signing."""
from __future__ import annotations

import calendar
import os
import re
import subprocess
import time

import feeder
from errors import Refused

PEM = re.compile(rb"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----\s*", re.S)


def _openssl(arguments: list[str], data: bytes | None = None) -> tuple[int, str]:
    result = subprocess.run(["openssl", *arguments], input=data if data is not None else b"",
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return result.returncode, result.stdout.decode("utf-8", "replace")


def _field(pem: bytes, option: str, prefix: str, nameopt: str = "oneline") -> str:
    code, text = _openssl(["x509", "-noout", option, "-nameopt", nameopt], pem)
    if code != 0 or not text.startswith(prefix):
        return ""
    return text[len(prefix):].strip()


def check_leaf(pem: bytes, option: str) -> None:
    """Refuses the first certificate of PEM, naming OPTION."""
    subject = _field(pem, "-subject", "subject=")
    if not subject:
        raise Refused(f"{option}: no certificate can be read from it")
    until = _field(pem, "-enddate", "notAfter=")
    start = _field(pem, "-startdate", "notBefore=")
    if _openssl(["x509", "-noout", "-checkend", "0"], pem)[0] != 0:
        raise Refused(f"{option}: the certificate '{subject}' expired on {until}; it can no longer sign")
    try:
        begins = calendar.timegm(time.strptime(start.replace(" GMT", ""), "%b %d %H:%M:%S %Y"))
    except ValueError:
        begins = 0
    if begins > time.time():
        raise Refused(f"{option}: the certificate '{subject}' is not valid before {start}")
    # No extended key usage at all allows every purpose; a list must name codeSigning.
    code, text = _openssl(["x509", "-noout", "-ext", "extendedKeyUsage"], pem)
    lines = [line.strip() for line in text.splitlines()[1:] if line.strip()] if code == 0 else []
    usage = " ".join(lines)
    if usage and "Code Signing" not in [u.strip() for u in usage.split(",")]:
        raise Refused(f"{option}: the certificate '{subject}' is not for code signing: its extended key usage is "
                      f"'{usage}', without Code Signing (osslsigncode would refuse it: Unsupported Signer's certificate "
                      "purpose XKU_CODE_SIGN)")


def check_signing_certificate(cert: str, pkcs12: str, secret: bytes | None, secret_source: str) -> None:
    """The certificate of a --sign-cert or --sign-pkcs12 file, before the build;
    the PKCS#12 password goes to openssl on its standard input, a pipe."""
    if cert and os.path.isfile(cert):
        with open(cert, "rb") as file:
            check_leaf(file.read(), f"--sign-cert {cert}")
    elif pkcs12 and os.path.isfile(pkcs12):
        # openssl may end before it reads the password (a file it cannot
        # parse): fed from a thread, so that this is no SIGPIPE to the release.
        reader, writer = os.pipe()
        thread = feeder.feed(writer, (secret or b"") + b"\n")
        try:
            result = subprocess.run(["openssl", "pkcs12", "-in", pkcs12, "-nokeys", "-clcerts", "-passin", "stdin"],
                                    stdin=reader, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        finally:
            os.close(reader)
            thread.join()
        if result.returncode != 0:
            complaint = result.stderr.decode("utf-8", "replace").lower()
            if "mac verify" in complaint or "invalid password" in complaint or "bad decrypt" in complaint:
                if not secret:
                    raise Refused(f"--sign-pkcs12 {pkcs12} needs a password: give it with --sign-password-fd N "
                                  "or in the environment variable BOOTSTRAPPER_SIGN_PASSWORD")
                raise Refused(f"the password or PIN {secret_source} does not open the PKCS#12 file {pkcs12}")
            return  # read by nothing here (a legacy cipher, say): osslsigncode decides
        check_leaf(result.stdout, f"--sign-pkcs12 {pkcs12}")


def certificates(path: str) -> list[bytes]:
    try:
        with open(path, "rb") as file:
            return [m.group(0) for m in PEM.finditer(file.read())]
    except OSError:
        return []


def self_signed(pem: bytes) -> bool:
    subject = _field(pem, "-subject", "subject=", "RFC2253")
    return bool(subject) and subject == _field(pem, "-issuer", "issuer=", "RFC2253")


def holds_root(path: str) -> bool:
    return any(self_signed(pem) for pem in certificates(path))


def roots_only(cafile: str, scratch: str) -> str:
    """A file of the self-signed certificates of CAFILE (in SCRATCH): an
    intermediate there would complete a chain that the signature itself lacks,
    and the image would pass here and fail where only the root is known. A
    file of intermediates alone, or not PEM, is taken as it is."""
    roots = [pem for pem in certificates(cafile) if self_signed(pem)]
    if not roots:
        return cafile
    path = os.path.join(scratch, "roots.pem")
    with open(path, "wb") as file:
        file.write(b"".join(roots))
    return path
