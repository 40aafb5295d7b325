"""Signing: the image signed in place with Authenticode (SHA-256) by
osslsigncode, an RFC 3161 timestamp added when authorities are named, and
the result checked by the image inspector's own signature verification, the
same as --verify runs, so that a release refuses what verify refuses.

Also a command of its own, for a build with cmake alone (cmake/sign-image.sh):
  sign.py IMAGE [--cert FILE --key FILE | --pkcs12 FILE | --pkcs11-module M --pkcs11-key URI
          (--pkcs11-cert URI | --cert FILE)] [--chain FILE] [--cafile FILE] [--time SECONDS]
          [--name TEXT] [--url URL] [--timestamp URL]... [--tsa-cafile FILE] [--tool OSSLSIGNCODE]
          [--inspector FILE]
The password or PIN comes from BOOTSTRAPPER_SIGN_PASSWORD, which the launcher
takes out of the environment and hands on a pipe (take_environment_secret).
On any failure, and when TERM, INT, HUP or PIPE stops it, the image is
deleted and one line says why: no build leaves an image that was meant to be
signed and is not."""
from __future__ import annotations

import dataclasses
import os
import re
import shutil
import signal
import stat
import sys
import tempfile
import time
from typing import Callable

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import certificate  # noqa: E402
import inspector  # noqa: E402
import stage  # noqa: E402
from errors import Stopped  # noqa: E402

ROUNDS = 3
ROUND_PAUSE = 2
AUTHORITY_TIMEOUT = 60
PASSWORD_WORDS = re.compile(r"Wrong password|pass phrase|PIN incorrect|UI_process|PIN_LEN_RANGE|mac verify failure")
SECRET_VARIABLE = "BOOTSTRAPPER_SIGN_PASSWORD"
SECRET_FD_VARIABLE = "BOOTSTRAPPER_SIGN_PASSWORD_FD"


def take_environment_secret() -> bytes | None:
    """The password or PIN the caller put in BOOTSTRAPPER_SIGN_PASSWORD, taken
    out of the environment before anything runs: the launcher
    (scripts/release/launch.sh) hands it on the pipe that
    BOOTSTRAPPER_SIGN_PASSWORD_FD names, one line, closed once read; a program
    started without the launcher finds it in the variable itself."""
    text = os.environ.pop(SECRET_VARIABLE, None)
    secret = text.encode("utf-8", "surrogateescape") if text else None
    handed = os.environ.pop(SECRET_FD_VARIABLE, None)
    if handed in ("3", "4", "5", "6", "7", "8", "9"):
        descriptor, chunks = int(handed), []
        try:
            if stat.S_ISFIFO(os.fstat(descriptor).st_mode):  # never a terminal or a file someone named
                while chunk := os.read(descriptor, 65536):
                    chunks.append(chunk)
            os.close(descriptor)
        except OSError:
            pass
        line = b"".join(chunks)
        secret = (line[:-1] if line.endswith(b"\n") else line) or secret
    return secret or None


class SignFailed(Exception):
    pass


@dataclasses.dataclass
class Request:
    """What to sign with: the options of cmake/sign-image.sh, as the build's
    sign-arguments.txt lists them."""

    cert: str = ""
    key: str = ""
    pkcs12: str = ""
    pkcs11_module: str = ""
    pkcs11_key: str = ""
    pkcs11_cert: str = ""
    chain: str = ""
    cafile: str = ""
    time: str = ""
    name: str = ""
    url: str = ""
    timestamps: list[str] = dataclasses.field(default_factory=list)
    tsa_cafile: str = ""
    tool: str = "osslsigncode"
    inspector: str = ""


@dataclasses.dataclass
class Signed:
    """The facts of a signature that verified."""

    signer: str
    signer_sha256: str
    signer_subject: str
    stamp_time: str
    stamp_authority: str
    stamp_url: str
    line: str  # "signature verified against ..., signer ...[; timestamp ...]: IMAGE"


def parse_request(arguments: list[str]) -> Request:
    request = Request()
    fields = {f.name for f in dataclasses.fields(Request)}
    i = 0
    while i < len(arguments):
        option = arguments[i]
        if i + 1 >= len(arguments):
            raise SignFailed(f"{option} needs a value")
        value = arguments[i + 1]
        name = option[2:].replace("-", "_")
        if option == "--timestamp":
            request.timestamps.append(value)
        elif option.startswith("--") and name in fields and name != "timestamps":
            setattr(request, name, value)
        else:
            raise SignFailed(f"unknown option {option}")
        i += 2
    return request


Run = Callable[..., int]  # stage.run with the stages bound


def _what(request: Request) -> tuple[str, list[str]]:
    """The key named, never its password."""
    if request.pkcs12:
        return f"the PKCS#12 file {request.pkcs12}", ["-pkcs12", request.pkcs12]
    if request.pkcs11_key:
        arguments = ["-pkcs11module", request.pkcs11_module, "-key", request.pkcs11_key]
        arguments += ["-pkcs11cert", request.pkcs11_cert] if request.pkcs11_cert else ["-certs", request.cert]
        return f"the PKCS#11 key {request.pkcs11_key}", arguments
    return f"the key {request.key}", ["-certs", request.cert, "-key", request.key]


def _tail(path: str) -> str:
    try:
        with open(path, encoding="utf-8", errors="replace") as file:
            return file.read()
    except OSError:
        return ""


def _tool_says(log: str) -> str:
    for line in log.splitlines():
        if re.search(r"^Failed to |:error:|[Ee]rror", line):
            return re.sub(r"^[0-9A-F]*:error:[0-9A-F]*:", "", line)
    return ""


def check_signature(run: Run, tool_inspector: str, image: str, cafile_said: str, trusted: str, tsa_cafile: str,
                    scratch: str) -> Signed:
    """The inspector's verdict on every signature of IMAGE against the roots
    TRUSTED (and, with TSA_CAFILE, the primary one's timestamp)."""
    facts_path = os.path.join(scratch, "signature.json")
    command = [tool_inspector, "--json", facts_path, "--sign-cafile", trusted]
    if tsa_cafile:
        command += ["--sign-tsa-cafile", tsa_cafile]
    said = os.path.join(scratch, "inspector.log")
    if os.path.lexists(facts_path):
        os.unlink(facts_path)  # an earlier check's report is no verdict on this image
    with open(said, "wb") as log:
        status = run("", command + [image], tree="", log=log)
    facts = inspector.read_json(facts_path)
    if status < 0 or facts is None:
        raise SignFailed(f"signature not verified: the inspector could not read {image}: "
                         + inspector.no_verdict(status, said))
    signatures = facts.get("signatures") or []
    primary = signatures[0] if signatures else {}
    stamp = primary.get("timestamp") or {}
    if not facts.get("signatures_verified"):
        if tsa_cafile and stamp.get("present") and not stamp.get("verified"):
            raise SignFailed(f"signature not verified: the timestamp of {image} does not verify against {tsa_cafile}: "
                             + re.sub(r"^.*Verify error: *", "", stamp.get("error") or "not verified"))
        failing = next((s for s in signatures if not s.get("verified")), None)
        if failing is None:
            cause = (facts.get("problems") or ["no signature"])[0]
        else:
            kind = "nested" if failing.get("nested") else "primary"
            # The chain check's own words, without OpenSSL's "error" head.
            error = re.sub(r"^.*Verify error: *", "", failing.get("error") or "not verified")
            cause = f"signature {failing.get('index')} ({kind}, signer {failing.get('signer') or 'unnamed'}): {error}"
        raise SignFailed(f"signature not verified: {image} does not verify against {cafile_said}: {cause}")
    signer = primary.get("signer") or ""
    line = f"signature verified against {cafile_said}, signer {signer}"
    stamp_time = stamp_authority = ""
    if tsa_cafile:
        if not stamp.get("present"):
            raise SignFailed(f"signature not verified: {image} holds no timestamp")
        stamp_time, stamp_authority = stamp.get("time") or "", stamp.get("authority") or ""
        line += f"; timestamp {stamp_time} by {stamp_authority}, verified against {tsa_cafile}"
    return Signed(signer, primary.get("signer_sha256") or "", primary.get("signer_subject_rfc2253") or "",
                  stamp_time, stamp_authority, "", f"{line}: {image}")


def sign(run: Run, request: Request, image: str, secret: bytes | None, source_text: str, scratch: str,
         warn: Callable[[str], None], environment_secret: bool) -> Signed:
    """Signs IMAGE in place. Raises SignFailed with the one line of the cause
    (the caller deletes the image)."""
    what, key_arguments = _what(request)
    bundle = os.environ.get("SSL_CERT_FILE") or "/etc/ssl/certs/ca-certificates.crt"
    cafile = request.cafile or (request.cert if request.cert and certificate.holds_root(request.cert) else bundle)
    tsa_cafile = request.tsa_cafile or bundle
    trusted = cafile if cafile == bundle else certificate.roots_only(cafile, scratch)
    tool_inspector = request.inspector or inspector.find(None, scratch)
    arguments = ["sign", *key_arguments]
    if request.chain:
        arguments += ["-ac", request.chain]
    arguments += ["-h", "sha256"]
    if request.time:
        arguments += ["-time", request.time]
    if request.name:
        arguments += ["-n", request.name]
    if request.url:
        arguments += ["-i", request.url]
    signed, stamped = image + ".signed", image + ".stamped"
    log_path = os.path.join(scratch, "osslsigncode.log")
    hint = "" if request.cafile else (f" (no BOOTSTRAPPER_SIGN_CAFILE was given, so the check used {cafile}: "
                                      "name the root that issued the certificate with it)")
    for leftover in (signed, stamped):
        if os.path.lexists(leftover):
            os.unlink(leftover)
    command = [request.tool, *arguments]
    if secret:
        command += ["-readpass", "/dev/fd/3"]
    with open(log_path, "wb") as log:
        status = run("signing", command + ["-in", image, "-out", signed], tree="", log=log, secret=secret or None)
    if status != 0 or not os.path.isfile(signed) or os.path.getsize(signed) == 0:
        said = _tail(log_path)
        if PASSWORD_WORDS.search(said):
            if not secret:
                raise SignFailed(f"{what} needs a password or PIN: put it in the environment variable "
                                 "BOOTSTRAPPER_SIGN_PASSWORD (or give release.sh --sign-password-fd)")
            raise SignFailed(f"{source_text} does not open {what}")
        if status == 127:
            raise SignFailed(f"cannot run {request.tool} (apt-get install osslsigncode)")
        raise SignFailed(f"osslsigncode could not sign with {what}: {_tool_says(said)}")

    # The signature checked before any authority is asked for a timestamp: a
    # certificate that is expired or not for code signing (which signing
    # itself does not look at) is refused here.
    if request.timestamps:
        try:
            check_signature(run, tool_inspector, signed, cafile, trusted, "", scratch)
        except SignFailed as failure:
            raise SignFailed(f"{str(failure).replace(signed, image)}{hint}; no timestamp was asked for") from None
        stamp_url = ""
        for round_number in range(1, ROUNDS + 1):
            if round_number > 1:
                time.sleep(ROUND_PAUSE)
            for authority in request.timestamps:
                with open(log_path, "wb") as log:
                    status = run("", [request.tool, "add", "-ts", authority, "-h", "sha256", "-in", signed, "-out", stamped],
                                 tree="", log=log, timeout=AUTHORITY_TIMEOUT)
                if status == 0 and os.path.isfile(stamped) and os.path.getsize(stamped) > 0:
                    stamp_url = authority
                    break
                if os.path.lexists(stamped):
                    os.unlink(stamped)
                said = _tail(log_path)
                reason = next((re.sub(r"^[0-9A-F]*:error:[0-9A-F]*:", "", line) for line in said.splitlines()
                               if re.search(r"HTTP failure|CURL failure|Connection refused|timed out|:error:|Failed", line)),
                              "no reply within 60 s")
                warn(f"timestamp authority {authority} did not answer (round {round_number} of {ROUNDS}): {reason}")
            if stamp_url:
                break
        if not stamp_url:
            raise SignFailed("no timestamp authority answered: " + " ".join(request.timestamps))
        os.replace(stamped, signed)
    else:
        stamp_url = ""
    os.replace(signed, image)
    try:
        result = check_signature(run, tool_inspector, image, cafile, trusted,
                                 tsa_cafile if request.timestamps else "", scratch)
    except SignFailed as failure:
        raise SignFailed(f"{failure}{hint if 'timestamp' not in str(failure) else ''}") from None
    result.stamp_url = stamp_url
    return result


def delete(image: str) -> None:
    for path in (image, image + ".signed", image + ".stamped"):
        try:
            os.unlink(path)
        except OSError:
            pass


def main(argv: list[str]) -> int:
    """The command of a build with cmake alone."""
    secret = take_environment_secret()
    if len(argv) < 2:
        print("usage: sign-image.sh IMAGE OPTION...", file=sys.stderr)
        return 2
    image = argv[1]
    try:
        request = parse_request(argv[2:])
    except SignFailed as failure:
        print(f"sign-image.sh: {failure}", file=sys.stderr)
        return 2
    stages = stage.Stages(environment=dict(os.environ))

    def stopped(signum, frame):
        raise Stopped(signum)

    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGPIPE):
        signal.signal(s, stopped)

    def run(point: str, command: list[str], **keywords) -> int:
        return stage.run(stages, point, command, **keywords)

    scratch = tempfile.mkdtemp(prefix="sign-image.")
    try:
        result = sign(run, request, image, secret, "the password or PIN in BOOTSTRAPPER_SIGN_PASSWORD", scratch,
                      lambda text: print(text, file=sys.stderr, flush=True), True)
        if result.stamp_url:
            print(f"timestamp from {result.stamp_url}", flush=True)
        print(f"signed and {result.line}", flush=True)
        return 0
    except SignFailed as failure:
        delete(image)
        print(f"signing failed: {failure}; the image was deleted: {image}", file=sys.stderr)
        return 1
    except Stopped as stop:
        for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGPIPE):
            signal.signal(s, signal.SIG_IGN)
        stages.stop_all()
        delete(image)
        try:
            print(f"signing stopped by SIG{signal.Signals(stop.signum).name[3:]}; the image was deleted: {image}",
                  file=sys.stderr)
        except OSError:
            pass
        return 128 + stop.signum
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
