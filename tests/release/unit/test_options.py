import pytest

import options
from errors import Refused

RELEASE = ["--archive", "a.7z", "--setup", "s.exe", "--route", "cabinet", "--version", "1.2.3.4", "--out", "o/"]


@pytest.mark.parametrize("arguments, verify, message", [
    (RELEASE + ["--version", "1.2.3.5"], False, "--version is given twice; give it once"),
    (RELEASE + ["--verbose", "--verbose"], False, "--verbose is given twice; give it once"),
    (RELEASE + ["--sign-cafile", ""], False, "--sign-cafile needs a value, not an empty one"),
    (RELEASE + ["--sign-tsa-cafile="], False, "--sign-tsa-cafile needs a value, not an empty one"),
    (["--sha256", "0" * 64], True, "--sha256 needs a value"),
    (RELEASE + ["--sha256", "0" * 64], False, "--sha256 is an option of --verify, not of a release"),
    (["--sign-tool", "osslsigncode"], True, "unknown option '--sign-tool' for --verify"),
    (["--out", "x"], True, "unknown option '--out' for --verify"),
    (RELEASE + ["--colour", "blue"], False, "unknown option '--colour'"),
    (["--inspector"], True, "--inspector needs a value"),
    (["plain"], False, "'plain' is not an option"),
    (RELEASE + ["--verbose=yes"], False, "--verbose takes no value"),
])
def test_refused(arguments, verify, message):
    if message == "--sha256 needs a value":
        arguments = ["--sha256"]
    with pytest.raises(Refused) as refused:
        options.parse(arguments, verify)
    assert refused.value.cause.startswith(message)
    assert refused.value.code == 2


@pytest.mark.parametrize("arguments, name, value", [
    (RELEASE[:2] + ["--setup", "-x.exe"] + RELEASE[4:], "setup", "-x.exe"),
    (["--archive", "--weird.7z"], "archive", "--weird.7z"),
    (["--archive=-a=b.7z"], "archive", "-a=b.7z"),
    (RELEASE + ["--key", "A=1", "--key", "B=2"], "key", ["A=1", "B=2"]),
    (RELEASE + ["--sign-timestamp", "http://a/", "--sign-timestamp", "http://b/"], "sign_timestamp",
     ["http://a/", "http://b/"]),
    (RELEASE + ["--sign-time", "1767225600"], "sign_time", "1767225600"),
])
def test_taken(arguments, name, value):
    verify = arguments[0] == "--archive" and len(arguments) <= 2
    assert options.parse(arguments, verify)[name] == value


def test_every_option_in_the_help():
    text = options.usage()
    for option in options.RELEASE_OPTIONS + options.VERIFY_OPTIONS:
        assert f"\n  {option.name}" in text


@pytest.mark.parametrize("given, expected, revision", [
    ([], list(options.DEFAULT_KEYS), False),
    (["SourceRevision=r1"], ["ProductFamily=Kolvex", "BuildChannel=stable", "SourceRevision=r1", "BuildKind=developer"], True),
    (["Flavor=gold"], ["Flavor=gold", "BuildChannel=stable", "SourceRevision=unknown", "BuildKind=developer"], False),
])
def test_keys(given, expected, revision):
    assert options.place_keys(given) == (expected, revision)


def test_a_fifth_key_refused():
    with pytest.raises(Refused, match="one too many"):
        options.place_keys(["A=1", "B=2", "C=3", "D=4", "E=5"])
