"""--verify IMAGE: the inspector decides on the image's bytes (its rules and
every signature, against the signer expected); here its JSON report is read,
the record and the given files compared, and each verdict said. Every check
runs; the last line says what was checked, each verdict, and the whole one."""
from __future__ import annotations

import os
import re

import inspector
import provenance_record
from errors import Refused
from report import Record

HEX64 = re.compile(r"[0-9a-f]{64}")


def normalised_fingerprint(value: str) -> str:
    digits = value.replace(":", "").lower()
    if not HEX64.fullmatch(digits):
        raise Refused(f"--expect-signer takes the SHA-256 fingerprint of the signer's certificate (64 hexadecimal "
                      f"digits, colons optional), not '{value}'")
    return digits


def record_problem(record_path: str, name: str, digest: str) -> tuple[str, str]:
    """Why RECORD (sha256sum format) is not the record of the image NAME whose
    sha256 is DIGEST ("" when it is), and a line for the error output. One
    line, "HASH  NAME" or "HASH *NAME", naming this image by its own name."""
    base = os.path.basename(record_path)
    with open(record_path, "rb") as file:
        data = file.read()
    lines = data.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    line = lines[0].decode("utf-8", "surrogateescape") if lines else ""
    recorded_hash, recorded_name = line[:64].lower(), ""
    if len(line) > 66 and line[64:66] in ("  ", " *"):
        recorded_name = line[66:]
    if len(lines) != 1 or not recorded_name or not HEX64.fullmatch(recorded_hash):
        return f"{base} is not one line of a sha256 and the image's name", ""
    if recorded_name != name:
        return f"{base} is the record of '{recorded_name}', not of this image '{name}'", ""
    if recorded_hash != digest:
        return f"the image does not match {base}", f"verify: the image's sha256 is {digest}, {base} says {recorded_hash}"
    return "", ""


def signature_line(s: dict) -> str:
    kind = "nested" if s.get("nested") else "primary"
    stamp = s.get("timestamp") or {}
    stamped = f", timestamp {stamp.get('time')} by {stamp.get('authority')}" if stamp.get("present") else ""
    verdict = "verified" if s.get("verified") else f"FAILED: {s.get('error') or 'not verified'}"
    return (f"signature {s.get('index')} ({kind}): signer {s.get('signer') or 'unnamed'} "
            f"({s.get('digest_algorithm') or 'unknown'}){stamped}: {verdict}")


def decide(facts: dict, record: Record, image: str, opts: dict, trust: str, out, err) -> int:
    """Every verdict into RECORD; returns the number of failures."""
    failures = 0
    summary: list[str] = []

    def verdict(name: str, result: str, detail: str) -> None:
        nonlocal failures
        record.check(name, result, detail)
        summary.append(f"{name} {result}" + (f" ({detail})" if detail else ""))
        failures += result == "FAILED"

    if facts.get("rules_kept"):
        out("verify: the image keeps every rule")
        verdict("rules", "ok", "")
    else:
        for problem in facts.get("problems") or []:
            err(f"verify: error: {problem}")
        verdict("rules", "FAILED", (facts.get("problems") or [""])[0])
    for warning in facts.get("warnings") or []:
        err(f"verify: warning: {warning}")

    actual = facts.get("image_sha256") or ""
    sums = image + ".sha256"
    checked = False
    if os.path.isfile(sums):
        checked = True
        cause, detail = record_problem(sums, os.path.basename(image), actual)
        if not cause:
            out(f"verify: the image matches {os.path.basename(sums)}")
            verdict("record", "ok", os.path.basename(sums))
        else:
            if detail:
                err(detail)
            err(f"verify: FAILED: {cause}")
            verdict("record", "FAILED", cause)
    expected_sha = (opts.get("sha256") or "").lower()
    if expected_sha:
        checked = True
        if actual == expected_sha:
            out("verify: the image has the sha256 given with --sha256")
            verdict("--sha256", "ok", "")
        else:
            err(f"verify: FAILED: the image's sha256 is {actual}, not the {expected_sha} given with --sha256")
            verdict("--sha256", "FAILED", f"the image's sha256 is {actual}")
    if not checked:
        verdict("record", "none", "no .sha256 beside the image and no --sha256")

    require = next((f"--{name.replace('_', '-')}" for name in
                    ("require_signature", "sign_cafile", "sign_tsa_cafile", "expect_signer", "expect_signer_subject")
                    if opts.get(name)), "")
    against = opts.get("sign_cafile") or "the system bundle"
    signatures = facts.get("signatures") or []
    tsa = opts.get("sign_tsa_cafile") or ""
    primary = signatures[0] if signatures else {}
    if not (facts.get("certificate_table") or {}).get("present"):
        if require:
            err(f"verify: FAILED: the image is not signed, and {require} asks for a signature")
            verdict("signature", "FAILED", f"the image is not signed ({require} asks for a signature)")
        else:
            out("verify: the image is not signed")
            verdict("signature", "none", "not signed, none asked for")
    else:
        for s in signatures:
            out("verify: " + signature_line(s))
        record.signer = primary.get("signer")
        record.signer_sha256 = primary.get("signer_sha256")
        record.signer_subject = primary.get("signer_subject_rfc2253")
        named = "; ".join(f"nested signer {s.get('signer') or 'unnamed'}" for s in signatures[1:])
        if facts.get("signatures_verified"):
            out(f"verify: signature verified against {trust}, signer {record.signer}" + (f"; {named}" if named else ""))
            verdict("signature", "ok", f"signer {record.signer}, against {against}" + (f"; {named}" if named else ""))
        else:
            if not facts.get("signatures_checked"):
                cause = "no roots to verify it against (no --sign-cafile, and no system bundle)"
            else:
                failing = next((s for s in signatures if not s.get("verified")), None)
                if failing is not None:
                    kind = "nested" if failing.get("nested") else "primary"
                    cause = (f"signature {failing.get('index')} ({kind}, signer {failing.get('signer') or 'unnamed'}): "
                             f"{failing.get('error') or 'not verified'}")
                else:
                    cause = (facts.get("problems") or ["the certificate table cannot be read"])[0]
            cause = f"{image} does not verify against {trust or 'no roots'}: {cause}"
            err(f"verify: FAILED: {cause}")
            verdict("signature", "FAILED", cause)
        if tsa and signatures:
            stamp = primary.get("timestamp") or {}
            record.stamp_time, record.stamp_authority = stamp.get("time"), stamp.get("authority")
            if stamp.get("verified"):
                verdict("timestamp", "ok", f"{stamp.get('time')} by {stamp.get('authority')}")
            elif stamp.get("present"):
                verdict("timestamp", "FAILED", f"the timestamp does not verify against {tsa}: {stamp.get('error') or ''}")
            else:
                verdict("timestamp", "FAILED", "the primary signature holds no timestamp")
    stamp = primary.get("timestamp") or {}
    if not tsa and stamp.get("verified"):
        # Checked against the signature's own roots, Windows' one store; it
        # moved the chain's check to the stamped time.
        record.stamp_time, record.stamp_authority = stamp.get("time"), stamp.get("authority")
        verdict("timestamp", "ok", f"{stamp.get('time')} by {stamp.get('authority')}, against {against}")
    elif not tsa and stamp.get("present") and facts.get("signatures_checked"):
        verdict("timestamp", "none", f"not verified against {against}, and not asked for (no --sign-tsa-cafile): "
                                     "the chain was checked at the time of verification")
    elif not tsa:
        verdict("timestamp", "none", "not checked: no --sign-tsa-cafile")

    def compare(what: str, given: str, expected: str | None) -> None:
        given_sha = inspector.file_sha256(given)
        if not expected:
            err(f"verify: FAILED: the image holds no {what}")
            verdict(what, "FAILED", f"the image holds no {what}")
        elif expected == given_sha:
            out(f"verify: the {what} in the image is {given} (sha256 {given_sha})")
            verdict(what, "ok", given)
        else:
            err(f"verify: FAILED: the {what} in the image (sha256 {expected}) is not {given} (sha256 {given_sha})")
            verdict(what, "FAILED", f"not {given}")

    if opts.get("archive"):
        compare("archive", opts["archive"], (facts.get("archive") or {}).get("sha256"))
    else:
        verdict("archive", "none", "not compared")
    if opts.get("setup"):
        if facts.get("route") == "patch":
            compare("setup patch", opts["setup"], facts.get("setup_patch_sha256"))
        else:
            compare("setup program", opts["setup"], (facts.get("setup_program") or {}).get("sha256"))
    else:
        verdict("setup program", "none", "not compared")
    result, detail, record.provenance = provenance_record.verify_record(facts, image, opts, inspector.file_sha256)
    if result == "FAILED":
        err(f"verify: FAILED: the provenance record {detail}")
    else:
        out(f"verify: provenance {result}: {detail}")
    verdict("provenance", result, detail)
    record.cause = "; ".join(summary)
    return failures


def inspector_command(tool: str, facts_path: str, image: str, opts: dict, trust: str) -> list[str]:
    command = [tool, "--json", facts_path]
    if trust:
        command += ["--sign-cafile", trust]
        if opts.get("sign_tsa_cafile"):
            command += ["--sign-tsa-cafile", opts["sign_tsa_cafile"]]
    # The signer expected is decided on a verified chain only: without roots
    # (no --sign-cafile, and no system bundle) nothing verifies, and the
    # signature fails with that cause.
    if trust and opts.get("expect_signer"):
        command += ["--expect-signer", opts["expect_signer"]]
    if trust and opts.get("expect_signer_subject"):
        command += ["--expect-signer-subject", opts["expect_signer_subject"]]
    return command + [image]


def trust_file(opts: dict) -> str:
    """What the signatures are verified against: --sign-cafile, else the
    system's bundle (a system without it verifies nothing: a signed image fails)."""
    trust = opts.get("sign_cafile") or os.environ.get("SSL_CERT_FILE") or "/etc/ssl/certs/ca-certificates.crt"
    return trust if os.path.isfile(trust) else ""
