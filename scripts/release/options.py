"""The one table of options: the parsing, --help and the build's messages in
the words of these options all come from it. A release's options become the
build's settings (one -DNAME=VALUE each); the secret never becomes either."""
from __future__ import annotations

import argparse
import dataclasses
import os
import shutil

from errors import Refused


@dataclasses.dataclass(frozen=True)
class Option:
    name: str
    value: str  # the value's name in --help; "" for a flag
    setting: str  # the build setting behind it, "" for none
    kind: str  # input, path, text, flag, key, elevation, uri, timestamp, tool, fd, out, sha256, signer
    help: str


RELEASE_OPTIONS = (
    Option("--archive", "FILE", "BOOTSTRAPPER_ARCHIVE", "input", "the product archive; required"),
    Option("--setup", "FILE", "BOOTSTRAPPER_SETUP", "input", "the setup program, or the patch on the patch route; required"),
    Option("--route", "cabinet|plain|patch", "BOOTSTRAPPER_SETUP_ROUTE", "text", "required"),
    Option("--version", "A.B.C.D", "BOOTSTRAPPER_VERSION", "text", "four numbers of 0 to 65535; required"),
    Option("--archive-name", "NAME", "BOOTSTRAPPER_ARCHIVE_NAME", "text", "the archive's name in the image"),
    Option("--key", "NAME=VALUE", "BOOTSTRAPPER_EXTRA_KEY_[1-4]", "key", "a build-defined key, up to four (again for each)"),
    Option("--company", "TEXT", "BOOTSTRAPPER_COMPANY_NAME", "text", ""),
    Option("--description", "TEXT", "BOOTSTRAPPER_FILE_DESCRIPTION", "text", ""),
    Option("--internal-name", "TEXT", "BOOTSTRAPPER_INTERNAL_NAME", "text", ""),
    Option("--copyright", "TEXT", "BOOTSTRAPPER_LEGAL_COPYRIGHT", "text", ""),
    Option("--product-name", "TEXT", "BOOTSTRAPPER_PRODUCT_NAME", "text", ""),
    Option("--setup-elevation", "required", "BOOTSTRAPPER_SETUP_ELEVATION", "elevation",
           "accept a setup program that asks for elevation"),
    Option("--sign-cert", "FILE", "BOOTSTRAPPER_SIGN_CERT", "input", "a certificate (PEM, with its chain), with --sign-key"),
    Option("--sign-key", "FILE", "BOOTSTRAPPER_SIGN_KEY", "input", "its key file"),
    Option("--sign-pkcs12", "FILE", "BOOTSTRAPPER_SIGN_PKCS12", "input", "a PKCS#12 file holding the key and the chain"),
    Option("--sign-pkcs11-module", "FILE", "BOOTSTRAPPER_SIGN_PKCS11_MODULE", "input", "the PKCS#11 module of a token"),
    Option("--sign-pkcs11-key", "URI", "BOOTSTRAPPER_SIGN_PKCS11_KEY", "uri", "the key in the token"),
    Option("--sign-pkcs11-cert", "URI", "BOOTSTRAPPER_SIGN_PKCS11_CERT", "uri", "its certificate in the token"),
    Option("--sign-chain", "FILE", "BOOTSTRAPPER_SIGN_CHAIN", "input",
           "the intermediate certificates (PEM) that go into the signature"),
    Option("--sign-password-fd", "N", "", "fd", "read the password or PIN from descriptor N (a pipe)"),
    Option("--sign-timestamp", "URL", "BOOTSTRAPPER_SIGN_TIMESTAMP", "timestamp",
           "an RFC 3161 authority; again for fallbacks"),
    Option("--sign-tsa-cafile", "FILE", "BOOTSTRAPPER_SIGN_TSA_CAFILE", "input", "what the timestamp must verify against"),
    Option("--sign-name", "TEXT", "BOOTSTRAPPER_SIGN_NAME", "text", "the program's name in the signature"),
    Option("--sign-url", "URL", "BOOTSTRAPPER_SIGN_URL", "text", "the program's address in the signature"),
    Option("--sign-cafile", "FILE", "BOOTSTRAPPER_SIGN_CAFILE", "input", "what the signature must verify against"),
    Option("--sign-time", "UNIX-SECONDS", "BOOTSTRAPPER_SIGN_TIME", "text", "a fixed signing time (reproducible signatures)"),
    Option("--sign-tool", "OSSLSIGNCODE", "BOOTSTRAPPER_OSSLSIGNCODE", "tool", "the osslsigncode to run"),
    Option("--verbose", "", "", "flag", "show the build's log as it is written"),
    Option("--log", "FILE", "", "path", "keep the build's log"),
    Option("--report-json", "FILE", "", "path", "the report as JSON, written on every outcome"),
    Option("--out", "DIR|IMAGE.exe", "", "out", "DIR/bootstrapper.exe, or the image's name; required"),
)

VERIFY_OPTIONS = (
    Option("--archive", "FILE", "", "input", "the archive it must hold"),
    Option("--setup", "FILE", "", "input", "the setup program (or patch) it must hold"),
    Option("--sha256", "HEX", "", "sha256", "the image's SHA-256"),
    Option("--expect-signer", "SHA256", "", "signer", "the SHA-256 fingerprint of the signer's certificate"),
    Option("--expect-signer-subject", "DN", "", "text", "the signer's subject (RFC 2253)"),
    Option("--sign-cafile", "FILE", "", "input", "what the signature must verify against"),
    Option("--sign-tsa-cafile", "FILE", "", "input", "what the timestamp must verify against"),
    Option("--require-signature", "", "", "flag", "fail an unsigned image"),
    Option("--require-provenance", "", "", "flag", "fail an image without its provenance record (NAME.intoto.jsonl)"),
    Option("--inspector", "FILE", "", "tool", "a copy of build/bin/image_inspector"),
    Option("--report-json", "FILE", "", "path", "the report as JSON, written on every outcome"),
)

DEFAULT_KEYS = ("ProductFamily=Kolvex", "BuildChannel=stable", "SourceRevision=unknown", "BuildKind=developer")
REPEATABLE = ("--key", "--sign-timestamp")


def table(verify: bool) -> tuple[Option, ...]:
    return VERIFY_OPTIONS if verify else RELEASE_OPTIONS


def find(options: tuple[Option, ...], name: str) -> Option | None:
    return next((option for option in options if option.name == name), None)


def usage() -> str:
    lines = ["usage:"]
    for head, options in (("scripts/release.sh", RELEASE_OPTIONS), ("scripts/release.sh --verify IMAGE", VERIFY_OPTIONS)):
        line = "  " + head
        for option in options:
            group = f"[{option.name}{' ' + option.value if option.value else ''}]"
            if len(line) + len(group) >= 100:
                lines.append(line)
                line = "     "
            line += " " + group
        lines.append(line)
    for title, options in (("options:", RELEASE_OPTIONS), ("options of --verify:", VERIFY_OPTIONS)):
        lines.append(title)
        if options is VERIFY_OPTIONS:
            lines.append(f"  {'--verify IMAGE':<36} check a shipped image, with --expect-signer or --sha256")
        for option in options:
            lines.append(f"  {(option.name + ' ' + option.value).strip():<36} {option.help}".rstrip())
    lines.append("The password or PIN comes from --sign-password-fd N or BOOTSTRAPPER_SIGN_PASSWORD, never the command line.")
    return "\n".join(lines) + "\n"


def one_line(text: str) -> str:
    """A path said on one line: a newline or tab as \\n or \\t."""
    return text.replace("\n", "\\n").replace("\t", "\\t")


class _Parser(argparse.ArgumentParser):
    def error(self, message: str):  # argparse's own wording never reaches the user
        raise Refused(message)


class _Once(argparse.Action):
    """Each option at most once (but the repeatable ones), never empty."""

    def __call__(self, parser, namespace, values, option_string=None):
        if values == "":
            raise Refused(f"{option_string} needs a value, not an empty one")
        current = getattr(namespace, self.dest, None)
        if option_string in REPEATABLE:
            setattr(namespace, self.dest, (current or []) + [values])
            return
        if current is not None:
            raise Refused(f"{option_string} is given twice; give it once")
        setattr(namespace, self.dest, values)


class _Flag(argparse.Action):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, nargs=0, **kwargs)

    def __call__(self, parser, namespace, values, option_string=None):
        if getattr(namespace, self.dest, None):
            raise Refused(f"{option_string} is given twice; give it once")
        setattr(namespace, self.dest, True)


def _joined(arguments: list[str], options: tuple[Option, ...], other: tuple[Option, ...], mode: str) -> list[str]:
    """Each OPTION VALUE pair as OPTION=VALUE, so that a value beginning with
    "-" is a value; unknown options and options of the other mode refused."""
    joined = []
    i = 0
    while i < len(arguments):
        argument = arguments[i]
        if not argument.startswith("--"):
            raise Refused(f"'{one_line(argument)}' is not an option", usage=True)
        name = argument.split("=", 1)[0]
        option = find(options, name)
        if option is None:
            if mode == "verify":
                listed = ", ".join(o.name for o in options)
                raise Refused(f"unknown option '{name}' for --verify (--verify takes {listed})")
            if find(other, name) is not None:
                raise Refused(f"{name} is an option of --verify, not of a release", usage=True)
            raise Refused(f"unknown option '{name}'", usage=True)
        if option.kind == "flag":
            if "=" in argument:
                raise Refused(f"{name} takes no value")
            joined.append(name)
            i += 1
            continue
        if "=" in argument:
            joined.append(argument)
            i += 1
            continue
        if i + 1 >= len(arguments):
            raise Refused(f"{name} needs a value")
        joined.append(f"{name}={arguments[i + 1]}")
        i += 2
    return joined


def parse(arguments: list[str], verify: bool) -> dict[str, object]:
    """The options given, by name without the dashes; refused as a whole
    (Refused) when wrong."""
    options, other = table(verify), table(not verify)
    parser = _Parser(prog="release.sh", add_help=False, allow_abbrev=False)
    for option in options:
        dest = option.name[2:].replace("-", "_")
        if option.kind == "flag":
            parser.add_argument(option.name, dest=dest, action=_Flag, default=False)
        else:
            parser.add_argument(option.name, dest=dest, action=_Once, default=None)
    namespace = parser.parse_args(_joined(arguments, options, other, "verify" if verify else "release"))
    return vars(namespace)


def absolute(path: str) -> str:
    return path if path.startswith("/") else os.path.join(os.getcwd(), path)


def resolve_tool(value: str) -> str:
    """A bare name as it is run: looked up on PATH; a path as given."""
    if "/" in value:
        return absolute(value)
    return shutil.which(value) or value


def place_keys(given: list[str]) -> tuple[list[str], bool]:
    """The four build-defined keys: a --key of a default name replaces it;
    another name takes the first key that no --key has replaced yet. Returns
    the keys and whether SourceRevision was given."""
    keys = list(DEFAULT_KEYS)
    taken: list[str | None] = [None, None, None, None]
    for key in given:
        if "=" not in key:
            raise Refused(f"--key needs NAME=VALUE, not '{key}'")
        name = key.split("=", 1)[0]
        slot = next((i for i, default in enumerate(DEFAULT_KEYS) if default.split("=", 1)[0] == name), None)
        if slot is None:
            slot = next((i for i in range(4) if taken[i] is None), None)
        if slot is None:
            raise Refused(f"--key: at most four keys; '{key}' is one too many")
        if taken[slot] is not None:
            raise Refused(f"--key: '{key}' replaces the key that an earlier --key already set ('{taken[slot]}')")
        taken[slot] = key
        keys[slot] = key
    return keys, any(k is not None and k.startswith("SourceRevision=") for k in taken)
