"""The provenance record of a release and of a verify: the facts the statement takes from the
run (the same ones the JSON report gives, read from the one Record, no second look at the image),
the record's signing with the key that signed the image, and what --verify checks of it.
The format and its check are provenance.py's."""
from __future__ import annotations

import datetime
import os
import uuid

import provenance
import report
import toolchain
from provenance import FileDigest, ProvenanceError

# The builder: this release tool, whose own version is the source revision the statement names.
BUILDER_ID = "https://kolvex.example/bootstrapper/release.sh"
# The options that are the release's own choices, by the kinds of options.py's table: no input
# file, no path (--log, --out...), no tool, no descriptor, no token URI. Version and route have
# fields of their own.
PARAMETER_KINDS = ("text", "key", "elevation", "timestamp")
OWN_FIELDS = ("version", "route")


def parameters(opts: dict, table) -> dict:
    """The release's options as the statement's externalParameters take them, by option name."""
    chosen: dict = {}
    for option in table:
        name = option.name[2:]
        value = opts.get(name.replace("-", "_"))
        if option.kind in PARAMETER_KINDS and name not in OWN_FIELDS and value not in (None, [], False):
            chosen[name] = list(value) if isinstance(value, (list, tuple)) else value
    return chosen


def _moment(seconds: float) -> datetime.datetime:
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)


def release_facts(record: report.Record, opts: dict, table, image_name: str, root: str, build_tree: str,
                  inspector_path: str, sign_tool: str | None, finished: float) -> provenance.ReleaseFacts:
    """The statement's facts of a release whose image has been checked (record.inspection set)."""
    facts = report.as_json(record)
    setup_sha = facts["setup_patch_sha256"] if facts["route"] == "patch" else facts["setup_program_sha256"]
    tools = []
    compiler = toolchain.chosen_compiler(build_tree)
    if compiler:
        tools.append(toolchain.tool(compiler))
    tools.append(toolchain.tool("cmake"))
    if sign_tool:
        tools.append(toolchain.tool(sign_tool))
    tools.append(toolchain.file_tool(inspector_path))
    return provenance.ReleaseFacts(
        image=FileDigest(image_name, facts["image_sha256"] or ""),
        archive=FileDigest(os.path.basename(opts["archive"]), facts["archive_sha256"] or ""),
        setup=FileDigest(os.path.basename(opts["setup"]), setup_sha or ""),
        version=str(facts["version"] or opts["version"]),
        route=str(facts["route"] or opts["route"]),
        parameters=parameters(opts, table),
        source=toolchain.source_revision(root),
        toolchain=tuple(tools),
        builder_id=BUILDER_ID,
        invocation_id=str(uuid.uuid4()),
        started_on=_moment(record.started),
        finished_on=_moment(finished),
    )


def signing_key(request) -> provenance.SigningKey:
    """The key the image was signed with, from the signing's request."""
    if request.pkcs12:
        return provenance.Pkcs12File(request.pkcs12)
    if request.pkcs11_key:
        return provenance.TokenKey(request.pkcs11_module, request.pkcs11_key)
    return provenance.KeyFile(request.key)


def primary_certificate(inspection: dict | None) -> bytes | None:
    """The primary signature's leaf certificate (PEM) as the inspector read it, None when the image
    holds no signature. Raises ProvenanceError when the image is signed and the inspector names no
    certificate (an inspector older than this tool's)."""
    if not inspection or not (inspection.get("certificate_table") or {}).get("present"):
        return None
    signatures = inspection.get("signatures") or []
    pem = signatures[0].get("signer_certificate") if signatures and isinstance(signatures[0], dict) else None
    if not isinstance(pem, str) or "BEGIN CERTIFICATE" not in pem:
        raise ProvenanceError("the inspector's report names no certificate of the primary signature's signer")
    return pem.encode("ascii", "replace")


def release_record(facts: provenance.ReleaseFacts, request, inspection: dict, secret: bytes | None) -> bytes:
    """The record's line: signed with the image's key when the image is signed (request given)."""
    payload = provenance.statement_bytes(provenance.build_statement(facts))
    if request is None:
        return provenance.envelope_line(provenance.envelope(payload))
    certificate = primary_certificate(inspection)
    if certificate is None:
        raise ProvenanceError("the signed image holds no signature")
    key = signing_key(request)
    password = secret if secret is not None or not isinstance(key, provenance.Pkcs12File) else b""
    return provenance.envelope_line(provenance.sign_envelope(payload, key, certificate, password))


def verify_record(inspection: dict, image: str, opts: dict, file_sha256) -> tuple[str, str, dict]:
    """--verify's check of the record beside IMAGE: the verdict ("ok", "unsigned", "none" or
    "FAILED"), its detail, and the JSON report's section saying what was checked."""
    path = os.path.join(os.path.dirname(image) or ".", provenance.record_name(os.path.basename(image)))
    name = os.path.basename(path)
    section: dict = {"record": name, "verdict": None, "signature": None, "keyid": None, "subject": None,
                     "archive_sha256": None, "setup_sha256": None, "cause": None}
    archive = file_sha256(opts["archive"]) if opts.get("archive") else None
    setup = file_sha256(opts["setup"]) if opts.get("setup") else None
    try:
        line = provenance.read_record(path)
        if line is None:
            section["record"] = None
            if opts.get("require_provenance"):
                raise ProvenanceError(f"no {name} beside the image, and --require-provenance asks for one")
            section["verdict"] = "none"
            return "none", f"no {name} beside the image", section
        check = provenance.check_envelope(line, FileDigest(os.path.basename(image), inspection.get("image_sha256") or ""),
                                          primary_certificate(inspection), archive, setup)
    except ProvenanceError as error:
        section.update(verdict="FAILED", cause=str(error))
        return "FAILED", f"{name}: {error}", section
    section.update(verdict=check.signature if check.signature == "unsigned" else "ok", signature=check.signature,
                   keyid=check.keyid, subject={"name": check.subject.name, "sha256": check.subject.sha256},
                   archive_sha256=check.archive, setup_sha256=check.setup)
    compared = [what for what, value in (("archive", check.archive), ("setup program", check.setup)) if value]
    said = f"{name}, " + (f"signed by {check.keyid}" if check.keyid else "no signature: the release was unsigned")
    said += f", subject {check.subject.name}" + (f", {' and '.join(compared)} as given" if compared else "")
    return section["verdict"], said, section
