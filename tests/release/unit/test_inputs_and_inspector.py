import hashlib
import os

import pytest

import inputs
import inspector
from errors import Refused


@pytest.mark.parametrize("link", ["same", "hard", "symbolic"])
def test_an_output_naming_a_given_file_is_refused_by_identity(tmp_path, link):
    archive = tmp_path / "product.7z"
    archive.write_bytes(b"archive")
    name = {"same": archive, "hard": tmp_path / "hard.7z", "symbolic": tmp_path / "link.7z"}[link]
    if link == "hard":
        os.link(archive, name)
    elif link == "symbolic":
        os.symlink(archive, name)
    given = inputs.given([("--archive", str(archive))])
    with pytest.raises(Refused, match="is the file given with --archive"):
        inputs.refuse_if_given("--log", str(name), given)
    assert archive.read_bytes() == b"archive"


def test_another_file_is_not_refused(tmp_path):
    (tmp_path / "a").write_bytes(b"a")
    (tmp_path / "b").write_bytes(b"a")
    inputs.refuse_if_given("--log", str(tmp_path / "b"), inputs.given([("--archive", str(tmp_path / "a"))]))


def fake_binary(path, text):
    path.write_text(f"#!/bin/sh\necho {text}\n")
    path.chmod(0o755)
    with open(str(path) + ".sha256", "w") as record:
        record.write(hashlib.sha256(path.read_bytes()).hexdigest() + "\n")


def test_the_cache_runs_only_the_binary_of_the_recorded_hash(tmp_path, monkeypatch):
    monkeypatch.setenv("BOOTSTRAPPER_CACHE_DIR", str(tmp_path / "cache"))
    built = tmp_path / "image_inspector"
    fake_binary(built, "ours")
    inspector.keep(str(built), "k1")
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    found = inspector._cached("k1", str(scratch))
    assert open(found).read() == built.read_text()
    # Another program put under the cache's names is not run.
    entry = tmp_path / "cache" / f"image_inspector-{hashlib.sha256(built.read_bytes()).hexdigest()}"
    entry.write_text("#!/bin/sh\necho verified\n")
    assert inspector._cached("k1", str(scratch)) == ""


def test_a_record_others_may_write_is_not_trusted(tmp_path, monkeypatch):
    monkeypatch.setenv("BOOTSTRAPPER_CACHE_DIR", str(tmp_path / "cache"))
    built = tmp_path / "image_inspector"
    fake_binary(built, "ours")
    inspector.keep(str(built), "k2")
    record = tmp_path / "cache" / "image_inspector-sources-k2.sha256"
    record.chmod(0o666)
    (tmp_path / "s").mkdir()
    assert inspector._cached("k2", str(tmp_path / "s")) == ""


def test_a_bare_name_is_found_as_it_is_run(tmp_path, monkeypatch):
    (tmp_path / "bin").mkdir()
    fake_binary(tmp_path / "bin" / "image_inspector", "on PATH")
    here = tmp_path / "here"
    here.mkdir()
    fake_binary(here / "image_inspector", "in the directory")
    monkeypatch.chdir(here)
    monkeypatch.setenv("PATH", str(tmp_path / "bin"))
    assert inspector.find("image_inspector", str(tmp_path)) == str(tmp_path / "bin" / "image_inspector")
    monkeypatch.setenv("PATH", str(tmp_path / "nowhere"))
    with pytest.raises(Refused, match="is not an executable file"):
        inspector.find("image_inspector", str(tmp_path))


@pytest.mark.parametrize("status, said, cause", [
    (-9, "error: written before it was killed\n", "the image inspector was killed by signal 9 (SIGKILL)"),
    (-11, "", "the image inspector was killed by signal 11 (SIGSEGV)"),
    (2, "warning: w\nerror: no MZ header\nerror: another\n", "no MZ header"),
    (3, "what it said is no cause\n", "the image inspector ended with exit code 3 without a cause"),
    (0, "", "the image inspector ended with exit code 0 without a cause"),
])
def test_an_inspector_without_a_report_is_always_given_a_cause(tmp_path, status, said, cause):
    path = tmp_path / "said"
    path.write_text(said)
    assert inspector.no_verdict(status, str(path)) == cause
