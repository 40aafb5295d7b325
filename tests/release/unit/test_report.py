import json
import os

import pytest

import report


@pytest.mark.parametrize("path", [
    '/tmp/a "quoted" name.7z',
    "/tmp/back\\slash.7z",
    "/tmp/line\nbreak\r\t.7z",
    os.fsdecode(b"/tmp/not-utf8-\xff\xfe.7z"),
    "/tmp/\u00e9t\u00e9.7z",
])
def test_a_path_reaches_the_json_intact(path):
    record = report.Record(mode="verify", image=path)
    record.check("archive", "ok", path)
    record.end(0, None)
    data = report.encode(report.as_json(record))
    data.decode("utf-8")  # always valid UTF-8
    back = json.loads(data)
    assert back["image"] == path
    assert back["checks"]["archive"]["detail"] == path
    assert back["verdict"] == "verified"


@pytest.mark.parametrize("code, stopped, verdict", [
    (0, False, "released"), (2, False, "refused"), (3, False, "failed"), (143, True, "stopped"), (130, False, "stopped"),
])
def test_verdicts(code, stopped, verdict):
    record = report.Record(mode="release")
    record.end(code, None if code == 0 else "cause", stopped)
    assert report.as_json(record)["verdict"] == verdict


def test_written_whole_and_nothing_left(tmp_path):
    target = tmp_path / "report.json"
    report.write_atomically(str(target), b"{}\n")
    assert target.read_bytes() == b"{}\n"
    assert os.listdir(tmp_path) == ["report.json"]


@pytest.mark.parametrize("content, ours", [
    (b'{"verdict": "released"}', True),
    (b'{"verdict": "stopped", "exit_code": 143}', True),
    (b"the user's notes\n", False),
    (b'{"verdict": "mine"}', False),
    (b"[1, 2]", False),
])
def test_earlier_report(tmp_path, content, ours):
    path = tmp_path / "r.json"
    path.write_bytes(content)
    assert report.is_earlier_report(str(path)) == ours


def test_what_a_killed_run_left_beside_an_output_goes(tmp_path):
    for name in (".report.json.ab12cd34.release-tmp", ".report.json.zz99zz99.release-tmp"):
        (tmp_path / name).write_text("{")
    kept = [".report.json.notours", "report.json.ab12cd34.release-tmp", ".other.json.ab12cd34.release-tmp", "notes.txt"]
    for name in kept:
        (tmp_path / name).write_text("the user's")
    report.sweep_temporaries(str(tmp_path / "report.json"), ".release-tmp")
    assert sorted(os.listdir(tmp_path)) == sorted(kept)
