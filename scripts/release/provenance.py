"""The release's provenance record: what an image was made from, signed with the release's key.

The record is one line of JSON (NAME.intoto.jsonl beside the image): a DSSE v1 envelope whose
payload is an in-toto Statement v1 with a SLSA provenance v1 predicate. The statement is built
from a ReleaseFacts record (the facts the release's report holds too), the envelope's signature
is made over DSSE's pre-authentication encoding with the same key that signed the image, and
check_envelope decides whether a record belongs to an image and to the certificate that signed it.

Everything here is a pure function of its arguments except sign_envelope and the signature check
inside check_envelope, which run the openssl command line: the key may live in a token that only
OpenSSL's pkcs11 engine reaches, as osslsigncode reaches it. A password or PIN goes to openssl on
a pipe (-passin fd:N), never on its command line or in its environment, and openssl runs in a
session of its own, without a terminal to prompt on. Nothing is written to disk: the certificate,
the signature and the engine's configuration go to openssl on pipes too.
"""

from __future__ import annotations

import base64
import binascii
import dataclasses
import datetime
import hashlib
import json
import os
import re
import stat
import subprocess
import threading
from typing import Mapping, Sequence, Union

import feeder

STATEMENT_TYPE = "https://in-toto.io/Statement/v1"
PREDICATE_TYPE = "https://slsa.dev/provenance/v1"
PAYLOAD_TYPE = "application/vnd.in-toto+json"
# What release.sh does: builds the bootstrapper image around an archive and a setup program on a
# route, seals, signs and checks it. A change in what the parameters mean gets a new version.
BUILD_TYPE = "https://kolvex.example/bootstrapper/release/v1"
# The annotation that says which resolved dependency is which: the names are the user's to
# choose, so a check finds the archive and the setup program by this role, never by name.
ROLE = "role"
ARCHIVE_ROLE = "archive"
SETUP_ROLE = "setup"
SOURCE_ROLE = "source"
TOOL_ROLE = "tool"

# A statement is a few kilobytes; a file beside the image that is far larger is no record of ours,
# and is refused before it is read whole.
MAX_RECORD_BYTES = 1 << 20

_SHA256 = re.compile(r"[0-9a-f]{64}\Z")
_GIT_COMMIT = re.compile(r"[0-9a-f]{40}\Z|[0-9a-f]{64}\Z")
_PEM_CERTIFICATE = re.compile(rb"-----BEGIN CERTIFICATE-----\s+(.*?)-----END CERTIFICATE-----", re.S)


class ProvenanceError(Exception):
    """A record that cannot be made, or does not hold for the image: the message says why."""


@dataclasses.dataclass(frozen=True)
class FileDigest:
    """A file by its name (no directory) and the SHA-256 of its bytes, lower-case hex."""

    name: str
    sha256: str


@dataclasses.dataclass(frozen=True)
class SourceRevision:
    """The commit the image was built from, and whether the tree differed from it."""

    git_commit: str
    tree_changed: bool


@dataclasses.dataclass(frozen=True)
class Tool:
    """A tool the release ran, by its version as it reports it, or by its own bytes' SHA-256."""

    name: str
    version: str | None = None
    sha256: str | None = None


@dataclasses.dataclass(frozen=True)
class ReleaseFacts:
    """What the statement says of one release.

    parameters holds the release's other options by name (archive name, version strings, keys,
    setup elevation, signing name and URL...): values the release engineer chose, never a path of
    the building machine and never a secret; the caller picks them. source is None when the tree
    is no git checkout. The times are aware datetimes; invocation_id names this one run.
    """

    image: FileDigest
    archive: FileDigest
    setup: FileDigest
    version: str
    route: str
    parameters: Mapping[str, object]
    source: SourceRevision | None
    toolchain: Sequence[Tool]
    builder_id: str
    invocation_id: str
    started_on: datetime.datetime
    finished_on: datetime.datetime


@dataclasses.dataclass(frozen=True)
class KeyFile:
    """A private key file (PEM or DER), encrypted or not."""

    path: str


@dataclasses.dataclass(frozen=True)
class Pkcs12File:
    """A PKCS#12 file holding the key (and its certificate)."""

    path: str


@dataclasses.dataclass(frozen=True)
class TokenKey:
    """A key in a token, an HSM or a key service, through its PKCS#11 module and the key's URI."""

    module: str
    key_uri: str


SigningKey = Union[KeyFile, Pkcs12File, TokenKey]


@dataclasses.dataclass(frozen=True)
class ProvenanceCheck:
    """What check_envelope found to hold.

    signature is "ok" (verified with the certificate's key, named by keyid) or "unsigned" (an
    unsigned release's record, for an unsigned image). archive and setup are the digests that were
    compared with the statement's, or None when none was given.
    """

    signature: str
    keyid: str | None
    subject: FileDigest
    archive: str | None
    setup: str | None


def _require_sha256(value: str, what: str) -> str:
    if not isinstance(value, str) or not _SHA256.match(value):
        raise ProvenanceError(f"{what}: not a SHA-256 digest in lower-case hex: {value!r}")
    return value


def _utc(moment: datetime.datetime, what: str) -> str:
    if moment.tzinfo is None:
        raise ProvenanceError(f"{what}: a time without its zone")
    return moment.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def _file_dependency(item: FileDigest, role: str) -> dict:
    return {
        "name": item.name,
        "digest": {"sha256": _require_sha256(item.sha256, f"the {role}'s digest")},
        "annotations": {ROLE: role},
    }


def _tool_dependency(tool: Tool) -> dict:
    if tool.version is None and tool.sha256 is None:
        raise ProvenanceError(f"the tool {tool.name}: neither a version nor a digest")
    dependency: dict = {"name": tool.name}
    if tool.sha256 is not None:
        dependency["digest"] = {"sha256": _require_sha256(tool.sha256, f"the tool {tool.name}'s digest")}
    annotations: dict = {ROLE: TOOL_ROLE}
    if tool.version is not None:
        annotations["version"] = tool.version
    dependency["annotations"] = annotations
    return dependency


def build_statement(facts: ReleaseFacts) -> dict:
    """The in-toto Statement v1, SLSA provenance v1 predicate, of one release."""
    _require_sha256(facts.image.sha256, "the image's digest")
    dependencies = [_file_dependency(facts.archive, ARCHIVE_ROLE), _file_dependency(facts.setup, SETUP_ROLE)]
    if facts.source is not None:
        if not _GIT_COMMIT.match(facts.source.git_commit):
            raise ProvenanceError(f"the source revision: not a git commit: {facts.source.git_commit!r}")
        dependencies.append({
            "name": "source",
            "digest": {"gitCommit": facts.source.git_commit},
            "annotations": {ROLE: SOURCE_ROLE, "treeChanged": facts.source.tree_changed},
        })
    dependencies.extend(_tool_dependency(tool) for tool in facts.toolchain)
    parameters = dict(facts.parameters)
    for reserved in ("image", "version", "route"):
        if reserved in parameters:
            raise ProvenanceError(f"the parameter {reserved} is the release's own, not an option's")
    external = {"image": facts.image.name, "version": facts.version, "route": facts.route, **parameters}
    return {
        "_type": STATEMENT_TYPE,
        "subject": [{"name": facts.image.name, "digest": {"sha256": facts.image.sha256}}],
        "predicateType": PREDICATE_TYPE,
        "predicate": {
            "buildDefinition": {
                "buildType": BUILD_TYPE,
                "externalParameters": external,
                "resolvedDependencies": dependencies,
            },
            "runDetails": {
                "builder": {"id": facts.builder_id},
                "metadata": {
                    "invocationId": facts.invocation_id,
                    "startedOn": _utc(facts.started_on, "the start"),
                    "finishedOn": _utc(facts.finished_on, "the end"),
                },
            },
        },
    }


def statement_bytes(statement: dict) -> bytes:
    """The statement as the payload's bytes: compact JSON with sorted keys, ASCII only.

    Sorted keys make two releases from the same facts give the same bytes; ASCII only (other
    characters as \\u escapes) keeps any name, even one that is not valid UTF-8, valid JSON.
    """
    return json.dumps(statement, sort_keys=True, separators=(",", ":"), ensure_ascii=True).encode("ascii")


def pae(payload_type: str, payload: bytes) -> bytes:
    """DSSE v1's pre-authentication encoding: "DSSEv1 <len(type)> <type> <len(payload)> <payload>"."""
    kind = payload_type.encode("utf-8")
    return b"DSSEv1 %d %s %d %s" % (len(kind), kind, len(payload), payload)


def certificate_der(certificate_pem: bytes) -> bytes:
    """The first certificate of a PEM text, as DER."""
    found = _PEM_CERTIFICATE.search(certificate_pem)
    if found is None:
        raise ProvenanceError("no PEM certificate in the signer's certificate")
    try:
        return base64.b64decode(b"".join(found.group(1).split()), validate=True)
    except binascii.Error as error:
        raise ProvenanceError(f"the signer's certificate is not valid PEM: {error}") from None


def keyid(certificate_pem: bytes) -> str:
    """The signing certificate's SHA-256 fingerprint, lower-case hex: the envelope's keyid."""
    return hashlib.sha256(certificate_der(certificate_pem)).hexdigest()


def envelope(payload: bytes, signatures: Sequence[tuple[str, bytes]] = ()) -> dict:
    """The DSSE envelope of a payload; an unsigned release's has no signature."""
    return {
        "payloadType": PAYLOAD_TYPE,
        "payload": base64.b64encode(payload).decode("ascii"),
        "signatures": [{"keyid": key, "sig": base64.b64encode(sig).decode("ascii")} for key, sig in signatures],
    }


def envelope_line(document: dict) -> bytes:
    """The envelope as the record's one line (JSON Lines)."""
    return json.dumps(document, separators=(",", ":"), ensure_ascii=True).encode("ascii") + b"\n"


def _run_openssl(openssl: str, arguments: list[str], stdin: bytes, pipes: Mapping[str, bytes],
                 environment: Mapping[str, str] | None = None) -> subprocess.CompletedProcess:
    """Runs openssl with stdin, and each of pipes' contents, on a pipe of its own.

    In arguments and in environment's values, "{NAME}" becomes the descriptor number of the pipe
    named NAME. Each pipe is fed by a thread of its own (feeder.feed), so that no size of
    content can block openssl or us.
    """
    readers: dict[str, int] = {}
    feeders: list[threading.Thread] = []
    try:
        for name, content in {**pipes, "": stdin}.items():
            reader, writer = os.pipe()
            readers[name] = reader
            feeders.append(feeder.feed(writer, content))

        def fill(text: str) -> str:
            for name, fd in readers.items():
                if name:
                    text = text.replace("{" + name + "}", str(fd))
            return text

        env = dict(os.environ)
        for name, value in (environment or {}).items():
            env[name] = fill(value)
        passed = tuple(fd for name, fd in readers.items() if name)
        return subprocess.run([openssl, *[fill(argument) for argument in arguments]], stdin=readers[""],
                              capture_output=True, env=env, pass_fds=passed, start_new_session=True, check=False)
    except OSError as error:
        raise ProvenanceError(f"cannot run {openssl}: {error.strerror}") from None
    finally:
        for fd in readers.values():
            os.close(fd)
        for thread in feeders:
            thread.join()


def _openssl_says(result: subprocess.CompletedProcess) -> str:
    """openssl's own first line of complaint."""
    lines = result.stderr.decode("utf-8", "replace").splitlines()
    for line in lines:
        parts = line.split(":")
        if len(parts) > 5 and parts[1] == "error":
            return parts[5].strip()
    meaningful = [line.strip() for line in lines if line.strip() and not line.startswith("Engine ")]
    return meaningful[0] if meaningful else f"exit status {result.returncode}"


def _engine_configuration(module: str) -> bytes:
    # The pkcs11 engine is loaded by its name from OpenSSL's engine directory, as osslsigncode
    # loads it, and told which module reaches the token.
    if "\n" in module or "\r" in module:
        raise ProvenanceError("the PKCS#11 module's path holds a line break")
    return ("openssl_conf = openssl_init\n[openssl_init]\nengines = engines\n[engines]\n"
            "pkcs11 = pkcs11\n[pkcs11]\nengine_id = pkcs11\nMODULE_PATH = " + module + "\ninit = 0\n").encode()


def _describe(key: SigningKey) -> str:
    if isinstance(key, TokenKey):
        return f"the PKCS#11 key {key.key_uri}"
    if isinstance(key, Pkcs12File):
        return f"the PKCS#12 file {key.path}"
    return f"the key {key.path}"


def sign_pae(message: bytes, key: SigningKey, password: bytes | None, openssl: str = "openssl") -> bytes:
    """The signature of message with SHA-256: RSA PKCS#1 v1.5 or ECDSA (DER), as the key is."""
    pipes: dict[str, bytes] = {}
    environment: dict[str, str] = {}
    if isinstance(key, TokenKey):
        if "pin-value=" in key.key_uri:
            raise ProvenanceError("the PKCS#11 URI holds a PIN")
        arguments = ["dgst", "-sha256", "-engine", "pkcs11", "-keyform", "engine", "-sign", key.key_uri]
        pipes["engine"] = _engine_configuration(key.module)
        environment["OPENSSL_CONF"] = "/dev/fd/{engine}"
    else:
        arguments = ["dgst", "-sha256", "-sign", key.path]
    if password is not None:
        pipes["password"] = password
        arguments += ["-passin", "fd:{password}"]
    result = _run_openssl(openssl, arguments, message, pipes, environment)
    if result.returncode != 0 or not result.stdout:
        said = _openssl_says(result)
        if re.search(r"PIN incorrect|bad decrypt|mac verify failure|pkcs12 mac|pass phrase|passphrase|UI_process|"
                     r"Login failed|PIN_LEN_RANGE", result.stderr.decode("utf-8", "replace")):
            if password is None:
                raise ProvenanceError(f"{_describe(key)} needs a password or PIN")
            raise ProvenanceError(f"the password or PIN does not open {_describe(key)}")
        raise ProvenanceError(f"openssl could not sign the provenance record with {_describe(key)}: {said}")
    return result.stdout


def verify_pae(message: bytes, signature: bytes, certificate_pem: bytes, openssl: str = "openssl") -> bool:
    """Whether signature is the certificate's key's SHA-256 signature of message."""
    der = certificate_der(certificate_pem)
    public = _run_openssl(openssl, ["x509", "-inform", "DER", "-pubkey", "-noout"], der, {})
    if public.returncode != 0 or b"PUBLIC KEY" not in public.stdout:
        raise ProvenanceError(f"the signer's certificate holds no public key openssl reads: {_openssl_says(public)}")
    result = _run_openssl(openssl, ["dgst", "-sha256", "-verify", "/dev/fd/{key}", "-signature", "/dev/fd/{sig}"],
                          message, {"key": public.stdout, "sig": signature})
    return result.returncode == 0 and result.stdout.strip() == b"Verified OK"


def sign_envelope(payload: bytes, key: SigningKey, certificate_pem: bytes, password: bytes | None,
                  openssl: str = "openssl") -> dict:
    """The envelope of payload signed with key, whose certificate is certificate_pem.

    The signature is checked against the certificate before it is returned: a key that is not the
    certificate's would give a record that no verify accepts.
    """
    message = pae(PAYLOAD_TYPE, payload)
    signature = sign_pae(message, key, password, openssl)
    if not verify_pae(message, signature, certificate_pem, openssl):
        raise ProvenanceError(f"the provenance record's signature with {_describe(key)} does not verify with the "
                              f"signer's certificate {keyid(certificate_pem)}: the key is not the certificate's")
    return envelope(payload, [(keyid(certificate_pem), signature)])


def record_name(image_name: str) -> str:
    """The record's file name beside an image: NAME.intoto.jsonl for NAME.exe (any case)."""
    stem = image_name[:-4] if image_name.lower().endswith(".exe") and len(image_name) > 4 else image_name
    return stem + ".intoto.jsonl"


def read_record(path: str) -> bytes | None:
    """The record's bytes, or None when there is none. A record is a regular file: anything else
    there (a FIFO that would never end, a directory) is refused, and so is one too large, before
    it is read whole."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
    except FileNotFoundError:
        return None
    except OSError as error:
        raise ProvenanceError(f"cannot read the record {path}: {error.strerror}") from None
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        raise ProvenanceError(f"the record {path} is not a regular file")
    with os.fdopen(fd, "rb") as record:
        content = record.read(MAX_RECORD_BYTES + 1)
    if len(content) > MAX_RECORD_BYTES:
        raise ProvenanceError(f"the record is larger than {MAX_RECORD_BYTES} bytes")
    return content


def _decode_envelope(line: bytes) -> tuple[dict, bytes]:
    if len(line) > MAX_RECORD_BYTES:
        raise ProvenanceError(f"the record is larger than {MAX_RECORD_BYTES} bytes")
    text = line[:-1] if line.endswith(b"\n") else line
    if not text or b"\n" in text:
        raise ProvenanceError("the record is not one line of JSON")
    try:
        document = json.loads(text)
    except (ValueError, UnicodeDecodeError) as error:
        raise ProvenanceError(f"the record is not JSON: {error}") from None
    if not isinstance(document, dict):
        raise ProvenanceError("the record is not a DSSE envelope")
    if document.get("payloadType") != PAYLOAD_TYPE:
        raise ProvenanceError(f"the record's payloadType is {document.get('payloadType')!r}, not {PAYLOAD_TYPE!r}")
    encoded, signatures = document.get("payload"), document.get("signatures")
    if not isinstance(encoded, str) or not isinstance(signatures, list):
        raise ProvenanceError("the record is not a DSSE envelope (no payload or no signatures)")
    try:
        payload = base64.b64decode(encoded, validate=True)
    except (binascii.Error, ValueError):
        raise ProvenanceError("the record's payload is not base64") from None
    return document, payload


def names_subject(line: bytes, sha256: str) -> bool:
    """Whether line is a record whose statement's subject has this digest, signed or not: how an
    output directory knows an earlier record of its image (the check proper is check_envelope)."""
    try:
        _, payload = _decode_envelope(line)
        subjects = json.loads(payload).get("subject")
        return [item.get("digest", {}).get("sha256") for item in subjects] == [sha256]
    except (ProvenanceError, ValueError, UnicodeDecodeError, AttributeError, TypeError):
        return False


def _check_signatures(signatures: list, message: bytes, certificate_pem: bytes | None,
                      openssl: str) -> tuple[str, str | None]:
    if certificate_pem is None:
        if signatures:
            raise ProvenanceError("the record is signed but the image is not: nothing names the key to check it with")
        return "unsigned", None
    if not signatures:
        raise ProvenanceError("the record has no signature but the image is signed")
    expected = keyid(certificate_pem)
    for entry in signatures:
        if not isinstance(entry, dict) or not isinstance(entry.get("sig"), str):
            raise ProvenanceError("the record holds a signature that is not a DSSE signature")
        if str(entry.get("keyid", "")).lower() != expected:
            continue
        try:
            signature = base64.b64decode(entry["sig"], validate=True)
        except (binascii.Error, ValueError):
            raise ProvenanceError("the record's signature is not base64") from None
        if verify_pae(message, signature, certificate_pem, openssl):
            return "ok", expected
        raise ProvenanceError(f"the record's signature does not verify with the image's signer {expected}")
    raise ProvenanceError(f"the record is not signed by the image's signer {expected}")


def _dependency(statement: dict, role: str) -> dict | None:
    dependencies = statement.get("predicate", {}).get("buildDefinition", {}).get("resolvedDependencies", [])
    found = [item for item in dependencies if isinstance(item, dict)
             and isinstance(item.get("annotations"), dict) and item["annotations"].get(ROLE) == role]
    if len(found) > 1:
        raise ProvenanceError(f"the statement names more than one {role}")
    return found[0] if found else None


def _check_digest(statement: dict, role: str, what: str, sha256: str | None) -> str | None:
    if sha256 is None:
        return None
    dependency = _dependency(statement, role)
    if dependency is None:
        raise ProvenanceError(f"the statement names no {what}")
    named = dependency.get("digest", {}).get("sha256") if isinstance(dependency.get("digest"), dict) else None
    if named != sha256.lower():
        raise ProvenanceError(f"the statement names another {what} (sha256 {named}, not {sha256.lower()})")
    return sha256.lower()


def check_envelope(line: bytes, image: FileDigest, certificate_pem: bytes | None,
                   archive_sha256: str | None = None, setup_sha256: str | None = None,
                   openssl: str = "openssl") -> ProvenanceCheck:
    """Checks a record against an image: raises ProvenanceError with the cause, or says what held.

    certificate_pem is the image's own signing certificate (None for an unsigned image): the
    envelope's signature over the PAE of its payload must verify with its key. Only then is the
    payload read: the statement's one subject must be the image's name and digest, and the
    archive's and setup program's digests, when given, those of the statement's dependencies with
    those roles.
    """
    _require_sha256(image.sha256, "the image's digest")
    document, payload = _decode_envelope(line)
    signature, key = _check_signatures(document["signatures"], pae(PAYLOAD_TYPE, payload), certificate_pem, openssl)
    try:
        statement = json.loads(payload)
    except (ValueError, UnicodeDecodeError) as error:
        raise ProvenanceError(f"the record's statement is not JSON: {error}") from None
    if not isinstance(statement, dict) or statement.get("_type") != STATEMENT_TYPE:
        raise ProvenanceError(f"the record's statement is not an in-toto statement ({STATEMENT_TYPE})")
    if statement.get("predicateType") != PREDICATE_TYPE:
        raise ProvenanceError(f"the record's statement is not SLSA provenance ({PREDICATE_TYPE})")
    if not isinstance(statement.get("predicate"), dict):
        raise ProvenanceError("the record's statement has no predicate")
    subjects = statement.get("subject")
    if not isinstance(subjects, list) or len(subjects) != 1 or not isinstance(subjects[0], dict):
        raise ProvenanceError("the record's statement does not name exactly one subject")
    subject = subjects[0]
    digest = subject.get("digest", {}).get("sha256") if isinstance(subject.get("digest"), dict) else None
    if digest != image.sha256:
        raise ProvenanceError(f"the record is another image's (sha256 {digest}, not {image.sha256})")
    if subject.get("name") != image.name:
        raise ProvenanceError(f"the record names the image {subject.get('name')!r}, not {image.name!r}")
    return ProvenanceCheck(
        signature=signature,
        keyid=key,
        subject=image,
        archive=_check_digest(statement, ARCHIVE_ROLE, "archive", archive_sha256),
        setup=_check_digest(statement, SETUP_ROLE, "setup program", setup_sha256),
    )
