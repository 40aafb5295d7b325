"""The provenance record: the statement's fields, the DSSE envelope signed with every kind of key,
and the check, which fails for a record changed in any one way. One test verifies the envelope
with the openssl command line alone, the PAE built here from DSSE's definition, so that the
format is DSSE's and not only this module's reading of it."""

import base64
import copy
import datetime
import hashlib
import json
import os
import pathlib
import signal
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[2] / "scripts" / "release"))

import provenance  # noqa: E402  (the release program's directory goes on the path first)
from provenance import FileDigest, ProvenanceError  # noqa: E402

PIN = "4711" + os.urandom(3).hex()
UTC = datetime.timezone.utc


def digest_of(text: str) -> str:
    return hashlib.sha256(text.encode()).hexdigest()


def facts(**changes) -> provenance.ReleaseFacts:
    fields = dict(
        image=FileDigest("kolvex-installer-1.2.3.4.exe", digest_of("image")),
        archive=FileDigest("product.7z", digest_of("archive")),
        setup=FileDigest("setup.exe", digest_of("setup")),
        version="1.2.3.4",
        route="cabinet",
        parameters={"archiveName": "KOLVEX.PACKED.7Z", "keys": {"BuildKind": "release"}},
        source=provenance.SourceRevision("a" * 40, tree_changed=False),
        toolchain=(provenance.Tool("i686-w64-mingw32-g++", version="12-win32"),
                   provenance.Tool("image_inspector", sha256=digest_of("inspector"))),
        builder_id="https://ci.kolvex.example/runners/7",
        invocation_id="1b4e28ba-2fa1-11d2-883f-0016d3cca427",
        started_on=datetime.datetime(2027, 1, 3, 3, 0, 0, tzinfo=UTC),
        finished_on=datetime.datetime(2027, 1, 3, 4, 5, 6, tzinfo=datetime.timezone(datetime.timedelta(hours=1))),
    )
    fields.update(changes)
    return provenance.ReleaseFacts(**fields)


def openssl(*arguments, **options):
    return subprocess.run(["openssl", *arguments], check=True, capture_output=True, **options)


def self_signed(directory: pathlib.Path, name: str, key_type: list) -> dict:
    key, cert = directory / f"{name}.key", directory / f"{name}.pem"
    openssl("req", "-x509", *key_type, "-nodes", "-days", "2", "-subj", f"/CN=Kolvex provenance {name}",
            "-keyout", str(key), "-out", str(cert))
    return {"key": provenance.KeyFile(str(key)), "cert": cert.read_bytes(), "password": None}


@pytest.fixture(scope="session")
def signers(tmp_path_factory):
    """A signer of each kind of key: the key, its certificate (PEM) and its password or PIN."""
    directory = tmp_path_factory.mktemp("signers")
    made = {
        "rsa": self_signed(directory, "rsa", ["-newkey", "rsa:2048"]),
        "ecdsa": self_signed(directory, "ecdsa", ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"]),
        "stranger": self_signed(directory, "stranger", ["-newkey", "rsa:2048"]),
    }
    rsa = made["rsa"]
    openssl("pkey", "-in", rsa["key"].path, "-aes256", "-passout", f"pass:{PIN}", "-out", str(directory / "sealed.key"))
    made["encrypted"] = {"key": provenance.KeyFile(str(directory / "sealed.key")), "cert": rsa["cert"],
                         "password": PIN.encode()}
    openssl("pkcs12", "-export", "-inkey", rsa["key"].path, "-in", str(directory / "rsa.pem"),
            "-passout", f"pass:{PIN}", "-out", str(directory / "signing.p12"))
    made["pkcs12"] = {"key": provenance.Pkcs12File(str(directory / "signing.p12")), "cert": rsa["cert"],
                      "password": PIN.encode()}
    token = directory / "token"
    module = subprocess.run(["sh", str(HERE.parent / "test_token.sh"), str(token)], check=True, capture_output=True,
                            text=True, env=dict(os.environ, BOOTSTRAPPER_SIGN_PASSWORD=PIN)).stdout.strip()
    os.environ["SOFTHSM2_CONF"] = str(token / "softhsm2.conf")
    made["token"] = {"key": provenance.TokenKey(module, "pkcs11:token=kolvex-test;object=signing;type=private"),
                     "cert": (token / "cert.pem").read_bytes(), "password": PIN.encode()}
    return made


def signed_record(signer: dict, statement: dict, **options) -> bytes:
    payload = provenance.statement_bytes(statement)
    envelope = provenance.sign_envelope(payload, signer["key"], signer["cert"], signer["password"], **options)
    return provenance.envelope_line(envelope)


def check(record: bytes, signer: dict | None, image: FileDigest | None = None, **digests):
    return provenance.check_envelope(record, image or facts().image, signer["cert"] if signer else None, **digests)


def test_the_statement_holds_the_releases_facts_in_slsa_provenance_v1():
    assert provenance.build_statement(facts()) == {
        "_type": "https://in-toto.io/Statement/v1",
        "subject": [{"name": "kolvex-installer-1.2.3.4.exe", "digest": {"sha256": digest_of("image")}}],
        "predicateType": "https://slsa.dev/provenance/v1",
        "predicate": {
            "buildDefinition": {
                "buildType": "https://kolvex.example/bootstrapper/release/v1",
                "externalParameters": {"image": "kolvex-installer-1.2.3.4.exe", "version": "1.2.3.4",
                                       "route": "cabinet", "archiveName": "KOLVEX.PACKED.7Z",
                                       "keys": {"BuildKind": "release"}},
                "resolvedDependencies": [
                    {"name": "product.7z", "digest": {"sha256": digest_of("archive")},
                     "annotations": {"role": "archive"}},
                    {"name": "setup.exe", "digest": {"sha256": digest_of("setup")}, "annotations": {"role": "setup"}},
                    {"name": "source", "digest": {"gitCommit": "a" * 40},
                     "annotations": {"role": "source", "treeChanged": False}},
                    {"name": "i686-w64-mingw32-g++", "annotations": {"role": "tool", "version": "12-win32"}},
                    {"name": "image_inspector", "digest": {"sha256": digest_of("inspector")},
                     "annotations": {"role": "tool"}},
                ],
            },
            "runDetails": {
                "builder": {"id": "https://ci.kolvex.example/runners/7"},
                "metadata": {"invocationId": "1b4e28ba-2fa1-11d2-883f-0016d3cca427",
                             "startedOn": "2027-01-03T03:00:00Z", "finishedOn": "2027-01-03T03:05:06Z"},
            },
        },
    }


def test_the_same_facts_give_the_same_bytes_whatever_the_order_of_the_options():
    forward = facts(parameters={"company": "Kolvex", "archiveName": "KOLVEX.PACKED.7Z"})
    backward = facts(parameters={"archiveName": "KOLVEX.PACKED.7Z", "company": "Kolvex"})
    assert provenance.statement_bytes(provenance.build_statement(forward)) == \
        provenance.statement_bytes(provenance.build_statement(backward))


def test_a_name_that_is_not_utf8_stays_valid_json_and_verifies(signers):
    name = os.fsdecode(b"product-\xff\"\\\n.7z")
    record = signed_record(signers["rsa"], provenance.build_statement(facts(archive=FileDigest(name, digest_of("a")))))
    record.decode("ascii")
    statement = json.loads(base64.b64decode(json.loads(record)["payload"]))
    assert statement["predicate"]["buildDefinition"]["resolvedDependencies"][0]["name"] == name
    assert check(record, signers["rsa"], archive_sha256=digest_of("a")).archive == digest_of("a")


@pytest.mark.parametrize("bad", [
    {"image": FileDigest("x.exe", "A" * 64)},
    {"archive": FileDigest("x.7z", "abc")},
    {"source": provenance.SourceRevision("HEAD", tree_changed=True)},
    {"toolchain": (provenance.Tool("cmake"),)},
    {"started_on": datetime.datetime(2027, 1, 3)},
    {"parameters": {"version": "9.9.9.9"}},
], ids=["image digest", "archive digest", "commit", "tool without version", "naive time", "option as version"])
def test_facts_that_cannot_be_stated_are_refused(bad):
    with pytest.raises(ProvenanceError):
        provenance.build_statement(facts(**bad))


def test_pae_is_dsses_own_example():
    # The example of DSSE v1's protocol description.
    assert provenance.pae("http://example.com/HelloWorld", b"hello world") == \
        b"DSSEv1 29 http://example.com/HelloWorld 11 hello world"


@pytest.mark.parametrize("kind", ["rsa", "ecdsa", "encrypted", "pkcs12", "token"])
def test_a_record_signed_with_each_kind_of_key_verifies(signers, kind):
    record = signed_record(signers[kind], provenance.build_statement(facts()))
    envelope = json.loads(record)
    assert record.endswith(b"\n") and record.count(b"\n") == 1
    assert [entry["keyid"] for entry in envelope["signatures"]] == [provenance.keyid(signers[kind]["cert"])]
    result = check(record, signers[kind], archive_sha256=digest_of("archive"), setup_sha256=digest_of("setup"))
    assert (result.signature, result.keyid) == ("ok", provenance.keyid(signers[kind]["cert"]))
    assert (result.archive, result.setup) == (digest_of("archive"), digest_of("setup"))


@pytest.mark.parametrize("kind", ["rsa", "ecdsa", "token"])
def test_openssl_alone_verifies_the_envelope_by_dsses_definition(signers, kind, tmp_path):
    record = signed_record(signers[kind], provenance.build_statement(facts()))
    envelope = json.loads(record)
    payload = base64.b64decode(envelope["payload"])
    kind_text = envelope["payloadType"].encode()
    (tmp_path / "pae").write_bytes(b"DSSEv1 " + str(len(kind_text)).encode() + b" " + kind_text + b" " +
                                   str(len(payload)).encode() + b" " + payload)
    (tmp_path / "sig").write_bytes(base64.b64decode(envelope["signatures"][0]["sig"]))
    (tmp_path / "cert.pem").write_bytes(signers[kind]["cert"])
    fingerprint = openssl("x509", "-in", str(tmp_path / "cert.pem"), "-noout", "-fingerprint", "-sha256").stdout
    assert fingerprint.decode().split("=")[1].strip().replace(":", "").lower() == envelope["signatures"][0]["keyid"]
    public = openssl("x509", "-in", str(tmp_path / "cert.pem"), "-noout", "-pubkey").stdout
    (tmp_path / "public.pem").write_bytes(public)
    verified = subprocess.run(["openssl", "dgst", "-sha256", "-verify", str(tmp_path / "public.pem"),
                               "-signature", str(tmp_path / "sig"), str(tmp_path / "pae")], capture_output=True)
    assert verified.stdout.strip() == b"Verified OK"
    assert json.loads(payload)["subject"][0]["digest"]["sha256"] == digest_of("image")


def resigned(change):
    """A statement changed by change, signed anew with the image's own key."""
    def make(signers):
        statement = provenance.build_statement(facts())
        change(statement)
        return signed_record(signers["rsa"], statement)
    return make


def edited(change):
    """The image's own record with its envelope changed by change, not signed anew."""
    def make(signers):
        envelope = json.loads(signed_record(signers["rsa"], provenance.build_statement(facts())))
        change(envelope)
        return provenance.envelope_line(envelope)
    return make


def dependency(statement, role):
    return next(item for item in statement["predicate"]["buildDefinition"]["resolvedDependencies"]
                if item["annotations"]["role"] == role)


def one_payload_byte(envelope):
    payload = bytearray(base64.b64decode(envelope["payload"]))
    payload[payload.index(b'"1.2.3.4"') + 1] = ord("7")
    envelope["payload"] = base64.b64encode(bytes(payload)).decode()


def flipped_signature(envelope):
    signature = bytearray(base64.b64decode(envelope["signatures"][0]["sig"]))
    signature[-1] ^= 1
    envelope["signatures"][0]["sig"] = base64.b64encode(bytes(signature)).decode()


def stranger_record(signers, keyid_of="stranger"):
    payload = provenance.statement_bytes(provenance.build_statement(facts()))
    signature = provenance.sign_pae(provenance.pae(provenance.PAYLOAD_TYPE, payload), signers["stranger"]["key"], None)
    return provenance.envelope_line(provenance.envelope(payload, [(provenance.keyid(signers[keyid_of]["cert"]),
                                                                   signature)]))


def another_release(signers):
    other = facts(image=FileDigest("kolvex-installer-1.2.3.4.exe", digest_of("another image")))
    return signed_record(signers["rsa"], provenance.build_statement(other))


CHANGED = {
    "subject digest": (resigned(lambda s: s["subject"][0]["digest"].update(sha256=digest_of("other"))),
                       "another image's"),
    "subject name": (resigned(lambda s: s["subject"][0].update(name="other.exe")), "names the image 'other.exe'"),
    "a second subject": (resigned(lambda s: s["subject"].append(copy.deepcopy(s["subject"][0]))), "exactly one subject"),
    "statement type": (resigned(lambda s: s.update(_type="https://in-toto.io/Statement/v0.1")), "not an in-toto"),
    "predicate type": (resigned(lambda s: s.update(predicateType="https://slsa.dev/provenance/v0.2")),
                       "not SLSA provenance"),
    "archive digest": (resigned(lambda s: dependency(s, "archive")["digest"].update(sha256=digest_of("x"))),
                       "another archive"),
    "setup digest": (resigned(lambda s: dependency(s, "setup")["digest"].update(sha256=digest_of("x"))),
                     "another setup program"),
    "archive role": (resigned(lambda s: dependency(s, "archive")["annotations"].update(role="input")),
                     "names no archive"),
    "one byte of the statement": (edited(one_payload_byte), "does not verify"),
    "payloadType": (edited(lambda e: e.update(payloadType="application/json")), "payloadType"),
    "signature bytes": (edited(flipped_signature), "does not verify"),
    "signature removed": (edited(lambda e: e.update(signatures=[])), "no signature but the image is signed"),
    "payload not base64": (edited(lambda e: e.update(payload=e["payload"][:-2] + "*=")), "not base64"),
    "another signer's key": (stranger_record, "not signed by the image's signer"),
    "another signer's key under our keyid": (lambda signers: stranger_record(signers, "rsa"), "does not verify"),
    "another release's record": (another_release, "another image's"),
    "padded past the size of a record": (lambda signers: resigned(lambda s: None)(signers)[:-1] +
                                         b" " * provenance.MAX_RECORD_BYTES + b"\n", "larger than"),
    "two lines": (lambda signers: resigned(lambda s: None)(signers) * 2, "not one line"),
}


@pytest.mark.parametrize("change", CHANGED, ids=list(CHANGED))
def test_a_record_changed_one_way_fails(signers, change):
    make, cause = CHANGED[change]
    record = make(signers)
    with pytest.raises(ProvenanceError, match=cause.replace("(", r"\(")):
        check(record, signers["rsa"], archive_sha256=digest_of("archive"), setup_sha256=digest_of("setup"))


def test_an_unsigned_release_has_an_envelope_without_signature_and_verify_says_so(signers):
    payload = provenance.statement_bytes(provenance.build_statement(facts()))
    record = provenance.envelope_line(provenance.envelope(payload))
    assert json.loads(record)["signatures"] == []
    assert check(record, None).signature == "unsigned"
    with pytest.raises(ProvenanceError, match="no signature but the image is signed"):
        check(record, signers["rsa"])
    with pytest.raises(ProvenanceError, match="signed but the image is not"):
        check(signed_record(signers["rsa"], provenance.build_statement(facts())), None)


def test_a_key_that_is_not_the_certificates_signs_no_record(signers):
    stranger_with_our_certificate = dict(signers["stranger"], cert=signers["rsa"]["cert"])
    with pytest.raises(ProvenanceError, match="the key is not the certificate's"):
        signed_record(stranger_with_our_certificate, provenance.build_statement(facts()))


@pytest.mark.parametrize("kind", ["encrypted", "pkcs12", "token"])
def test_a_wrong_password_or_pin_is_named_as_such(signers, kind):
    wrong = dict(signers[kind], password=b"0000")
    with pytest.raises(ProvenanceError, match="the password or PIN does not open"):
        signed_record(wrong, provenance.build_statement(facts()))


@pytest.mark.parametrize("kind", ["encrypted", "pkcs12"])
def test_a_key_without_its_password_fails_at_once_without_prompting(signers, kind):
    # openssl runs without a terminal: it cannot stop to ask, whoever started the release.
    missing = dict(signers[kind], password=None)
    with pytest.raises(ProvenanceError, match="needs a password or PIN"):
        signed_record(missing, provenance.build_statement(facts()))


@pytest.mark.parametrize("kind", ["encrypted", "pkcs12", "token"])
def test_the_password_or_pin_is_in_no_command_line_and_no_environment(signers, kind, tmp_path):
    # openssl run through a stand-in that keeps its own command line and environment, as the
    # kernel shows them to anyone on the machine.
    seen = tmp_path / "seen"
    stand_in = tmp_path / "openssl"
    stand_in.write_text(f'#!/bin/sh\n{{ tr "\\0" " " </proc/$$/cmdline; tr "\\0" "\\n" </proc/$$/environ; }} >>"{seen}"\n'
                        'exec openssl "$@"\n')
    stand_in.chmod(0o755)
    record = signed_record(signers[kind], provenance.build_statement(facts()), openssl=str(stand_in))
    assert check(record, signers[kind]).signature == "ok"
    assert b"dgst -sha256" in seen.read_bytes()
    assert PIN.encode() not in seen.read_bytes()
    # Whatever openssl is handed but the key comes on a pipe: no file of ours is named.
    words = {word for line in seen.read_text().splitlines() if "dgst" in line for word in line.split()}
    named = {word for word in words if word.startswith("/")} - {"/bin/sh", str(stand_in)}
    key = {signers[kind]["key"].path} if kind != "token" else set()
    assert {word for word in named if not word.startswith("/dev/fd/")} == key


def test_an_openssl_that_cannot_run_is_named(signers, tmp_path):
    with pytest.raises(ProvenanceError, match="cannot run"):
        signed_record(signers["encrypted"], provenance.build_statement(facts()), openssl=str(tmp_path / "none"))


def test_the_record_beside_an_image_and_what_may_stand_there(tmp_path):
    assert [provenance.record_name(name) for name in ("kolvex-1.2.exe", "SETUP.EXE", "image", ".exe")] == \
        ["kolvex-1.2.intoto.jsonl", "SETUP.intoto.jsonl", "image.intoto.jsonl", ".exe.intoto.jsonl"]
    assert provenance.read_record(str(tmp_path / "none.intoto.jsonl")) is None
    (tmp_path / "r.intoto.jsonl").write_bytes(b"{}\n")
    assert provenance.read_record(str(tmp_path / "r.intoto.jsonl")) == b"{}\n"
    os.mkfifo(tmp_path / "fifo.intoto.jsonl")
    (tmp_path / "dir.intoto.jsonl").mkdir()
    (tmp_path / "big.intoto.jsonl").write_bytes(b" " * (provenance.MAX_RECORD_BYTES + 1))
    for name, cause in (("fifo", "not a regular file"), ("dir", "not a regular file"), ("big", "larger than")):
        with pytest.raises(ProvenanceError, match=cause):
            provenance.read_record(str(tmp_path / f"{name}.intoto.jsonl"))


def test_an_openssl_that_ends_before_reading_raises_no_sigpipe(signers, tmp_path):
    # The release takes SIGPIPE for a closed standard output and stops; the statement written to
    # an openssl that ended unread (larger than a pipe holds, so the write does meet the closed
    # end) must not raise it.
    quitter = tmp_path / "openssl"
    quitter.write_text("#!/bin/sh\necho 'quits: error: not today' >&2\nexit 1\n")
    quitter.chmod(0o755)

    def stopped(signum, frame):
        raise AssertionError("SIGPIPE reached the process")

    earlier = signal.signal(signal.SIGPIPE, stopped)
    try:
        with pytest.raises(ProvenanceError, match="could not sign"):
            provenance.sign_envelope(b"x" * (1 << 20), signers["rsa"]["key"], signers["rsa"]["cert"], None,
                                     openssl=str(quitter))
    finally:
        signal.signal(signal.SIGPIPE, earlier)
