import json
import os

import pytest

import program


@pytest.fixture
def files(tmp_path):
    (tmp_path / "product.7z").write_bytes(b"the archive")
    (tmp_path / "setup.exe").write_bytes(b"the setup program")
    (tmp_path / "image.exe").write_bytes(b"the image")
    (tmp_path / "notes.txt").write_text("the user's notes\n")
    return tmp_path


def release_line(files, *extra):
    return ["--archive", str(files / "product.7z"), "--setup", str(files / "setup.exe"), "--route", "cabinet",
            "--version", "1.2.3.4", "--key", "SourceRevision=t", *extra]


# Whatever is named, nothing given is written over, and the refusal names it.
@pytest.mark.parametrize("extra, cause", [
    (["--log", "{files}/product.7z", "--out", "{files}/out/"], "--log: '{files}/product.7z' is the file given with --archive"),
    (["--report-json", "{files}/setup.exe", "--out", "{files}/out/"],
     "--report-json: '{files}/setup.exe' is the file given with --setup"),
    (["--report-json", "{files}/notes.txt", "--out", "{files}/out/"],
     "--report-json: '{files}/notes.txt' exists and is not an earlier report of release.sh"),
    (["--out", "{files}/product.7z.exe", "--log", "{files}/product.7z.exe"], "--log: '{files}/product.7z.exe' is an output"),
    (["--log", "{files}/notes.txt", "--out", "{files}/out/"],
     "--log: '{files}/notes.txt' exists and is not an earlier log of release.sh"),
    (["--version", "2.0.0.0", "--report-json", "{files}/r.json", "--out", "{files}/out/"], "--version is given twice"),
    (["--sign-cafile", "", "--out", "{files}/out/"], "--sign-cafile needs a value, not an empty one"),
])
def test_refused_and_kept(files, capsys, extra, cause):
    before = {name: (files / name).read_bytes() for name in ("product.7z", "setup.exe", "notes.txt")}
    code = program.main(release_line(files, *[e.format(files=files) for e in extra]))
    assert code == 2
    assert capsys.readouterr().err.splitlines()[-1].startswith("release.sh: " + cause.format(files=files))
    assert {name: (files / name).read_bytes() for name in before} == before
    assert not (files / "out").exists()


def test_verify_report_naming_the_image_is_refused(files, capsys):
    code = program.main(["--verify", str(files / "image.exe"), "--sha256", "0" * 64, "--report-json", str(files / "image.exe")])
    assert code == 2
    assert "is the file given with --verify" in capsys.readouterr().err
    assert (files / "image.exe").read_bytes() == b"the image"


def test_verify_report_naming_the_inspector_is_refused(files, capsys):
    inspector = files / "inspector"
    inspector.write_bytes(b"#!/bin/sh\n")
    code = program.main(["--verify", str(files / "image.exe"), "--sha256", "0" * 64, "--inspector", str(inspector),
                         "--report-json", str(inspector)])
    assert code == 2
    assert "is the file given with --inspector" in capsys.readouterr().err
    assert inspector.read_bytes() == b"#!/bin/sh\n"


@pytest.mark.parametrize("arguments", [
    ["--verify", "{files}/image.exe"],
    ["--verify", "{files}/image.exe", "--sign-cafile", "{files}/notes.txt", "--require-signature"],
])
def test_verify_without_signer_or_hash_is_refused(files, capsys, arguments):
    assert program.main([a.format(files=files) for a in arguments] + ["--report-json", str(files / "r.json")]) == 2
    last = capsys.readouterr().err.splitlines()[-1]
    assert "--expect-signer" in last and "--sha256" in last
    assert json.loads((files / "r.json").read_bytes())["verdict"] == "refused"


def test_a_path_beginning_with_a_dash_is_a_path(files, capsys, monkeypatch):
    monkeypatch.chdir(files)
    (files / "-x.exe").write_bytes(b"x")
    assert program.main(["--verify", "-x.exe", "--sha256", "0" * 64, "--inspector", "./-none"]) == 2
    assert capsys.readouterr().err.splitlines()[-1] == "release.sh: --inspector: './-none' is not an executable file"


def test_the_secret_leaves_the_environment_first(files, monkeypatch):
    monkeypatch.setenv("BOOTSTRAPPER_SIGN_PASSWORD", "s3cr3t")
    program.main(["--colour"])
    assert "BOOTSTRAPPER_SIGN_PASSWORD" not in os.environ
