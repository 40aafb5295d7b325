import os

import pytest

import inspector
import outputs
import provenance
from errors import Failed, Refused


def record_of(digest):
    """A provenance record (unsigned) whose subject is the image of this digest."""
    statement = {"_type": provenance.STATEMENT_TYPE, "subject": [{"name": "app.exe", "digest": {"sha256": digest}}]}
    return provenance.envelope_line(provenance.envelope(provenance.statement_bytes(statement)))


def earlier_set(directory, content=b"old image"):
    places = outputs.place(str(directory / "app.exe"), lambda text: None)
    (directory / "app.exe").write_bytes(content)
    digest = inspector.file_sha256(places.image)
    (directory / "app.exe.sha256").write_text(f"{digest}  app.exe\n")
    (directory / "app.txt").write_text(f"report\nimage sha256: {digest}\n")
    return places


def new_set(tmp_path, places, content=b"new image"):
    built = tmp_path / "built.exe"
    built.write_bytes(content)
    digest = inspector.file_sha256(str(built))
    return outputs.stage_set(places, str(built), digest, f"image sha256: {digest}\n".encode(), record_of(digest),
                             0o644), digest


def test_the_image_is_renamed_last(tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    places = earlier_set(out)
    staging, digest = new_set(tmp_path, places)
    seen = []

    def between(name):
        # Until its own rename, the image is the earlier one.
        seen.append((os.path.basename(name), (out / "app.exe").read_bytes()))

    outputs.commit(places, staging, between)
    assert seen == [("app.txt", b"old image"), ("app.intoto.jsonl", b"old image"), ("app.exe.sha256", b"old image"),
                    ("app.exe", b"new image")]
    assert sorted(os.listdir(out)) == ["app.exe", "app.exe.sha256", "app.intoto.jsonl", "app.txt"]
    assert outputs.earlier_output(places)


@pytest.mark.parametrize("renamed_before_the_kill", [0, 1, 2, 3])
def test_a_set_cut_short_is_completed_by_the_next_release(tmp_path, renamed_before_the_kill):
    out = tmp_path / "out"
    out.mkdir()
    places = earlier_set(out)
    staging, digest = new_set(tmp_path, places)
    for final in places.names()[:renamed_before_the_kill]:
        os.replace(os.path.join(staging, os.path.basename(final)), final)
    outputs.guard(places, 0, [])
    assert sorted(os.listdir(out)) == ["app.exe", "app.exe.sha256", "app.intoto.jsonl", "app.txt"]
    assert (out / "app.exe").read_bytes() == b"new image"
    assert outputs.earlier_output(places)


def test_an_unmarked_staging_directory_is_removed(tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    places = earlier_set(out)
    staging, _ = new_set(tmp_path, places)
    os.unlink(os.path.join(staging, outputs.MARK))
    outputs.guard(places, 0, [])
    assert sorted(os.listdir(out)) == ["app.exe", "app.exe.sha256", "app.txt"]
    assert (out / "app.exe").read_bytes() == b"old image"


def test_a_failed_rename_removes_no_earlier_output(tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    places = earlier_set(out)
    staging, _ = new_set(tmp_path, places)
    os.unlink(os.path.join(staging, "app.exe"))  # the image's rename fails
    with pytest.raises(Failed, match="cannot rename"):
        outputs.commit(places, staging)
    assert (out / "app.exe").read_bytes() == b"old image"
    assert os.path.isdir(staging)


@pytest.mark.parametrize("name, content", [
    ("app.txt", "the user's report\n"),
    ("app.exe.sha256", "not a record\n"),
    ("app.intoto.jsonl", "the user's notes\n"),
])
def test_a_file_not_ours_is_refused_and_kept(tmp_path, name, content):
    out = tmp_path / "out"
    out.mkdir()
    (out / name).write_text(content)
    places = outputs.place(str(out / "app.exe"), lambda text: None)
    with pytest.raises(Refused, match="exists and is not an earlier output"):
        outputs.guard(places, 0, [])
    assert (out / name).read_text() == content


def test_one_release_at_a_time(tmp_path):
    places = outputs.place(str(tmp_path / "out") + "/", lambda text: None)
    lock = outputs.guard(places, 0, [])
    with pytest.raises(Refused, match="another release is writing"):
        outputs.guard(places, 0, [])
    os.close(lock)
    os.close(outputs.guard(places, 0, []))


@pytest.mark.parametrize("record", [None, "ours", "another image's"])
def test_an_earlier_set_is_known_with_or_without_its_provenance_record(tmp_path, record):
    # A release before the records wrote none; a record beside the set must be its image's.
    places = earlier_set(tmp_path)
    if record is not None:
        digest = inspector.file_sha256(places.image) if record == "ours" else "0" * 64
        (tmp_path / "app.intoto.jsonl").write_bytes(record_of(digest))
    assert outputs.earlier_output(places) == (record != "another image's")
