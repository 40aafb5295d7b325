"""The run as a whole: the order of the stages, what a run has made (removed
when it does not succeed), the signals that stop it, and the one line and
the reports of every outcome."""
from __future__ import annotations

import dataclasses
import fcntl
import json
import os
import shutil
import signal
import sys
import tempfile
import time

import build
import certificate
import inspector
import inputs
import options
import outputs
import provenance
import provenance_record
import report
import sign
import stage
import toolchain
import verify
from errors import Failed, Finish, Refused, Stopped

STOP_SIGNALS = (signal.SIGHUP, signal.SIGINT, signal.SIGPIPE, signal.SIGTERM)
# The first line of every build log, by which an earlier --log is known as ours.
LOG_HEAD = b"release.sh: the build's log\n"


def is_earlier_log(path: str) -> bool:
    try:
        with open(path, "rb") as file:
            return file.read(len(LOG_HEAD)) == LOG_HEAD
    except OSError:
        return False


def say(text: str) -> None:
    print(f"release.sh: {text}", flush=True)


def warn(text: str) -> None:
    print(f"release.sh: warning: {text}", file=sys.stderr, flush=True)


@dataclasses.dataclass
class Run:
    """What this run has made, for its removal when it does not succeed."""

    stages: stage.Stages
    record: report.Record
    writers: list[report.Writer] = dataclasses.field(default_factory=list)
    tree: str = ""
    tree_lock: int = -1
    made_dirs: list[str] = dataclasses.field(default_factory=list)
    staging: str = ""
    log_path: str = ""  # where the build's log is written now
    log_final: str = ""  # --log: where it is renamed at the end
    log_named: bool = False
    reported: bool = False

    def remove_made(self) -> None:
        self.stages.stop_all()
        if self.staging:
            shutil.rmtree(self.staging, ignore_errors=True)
            self.staging = ""
        if self.log_final and self.log_path and os.path.exists(self.log_path):
            try:
                os.replace(self.log_path, self.log_final)
            except OSError:
                pass
            self.log_path = self.log_final
        if self.tree:
            remove_tree(self.tree)
            self.tree = ""
        for directory in self.made_dirs:
            try:
                os.rmdir(directory)
            except OSError:
                pass
        self.made_dirs = []


def remove_tree(tree: str) -> None:
    """The temporary tree, whole: once more when a stage's last writes raced
    the first removal."""
    for _ in range(3):
        shutil.rmtree(tree, ignore_errors=True)
        if not os.path.lexists(tree):
            return


def make_tree(prefix: str) -> tuple[str, int]:
    """A temporary tree of this run's own, TMPDIR/PREFIX.XXXXXXXX, locked while
    this run lives and marked (.locked) once it is. Marked trees whose lock
    nobody holds belong to a run that was killed and are removed first; a tree
    without the mark may be one another run has only just made, and stays."""
    base = tempfile.gettempdir()
    for entry in os.listdir(base):
        path = os.path.join(base, entry)
        if not entry.startswith(prefix + ".") or os.path.islink(path) or not os.path.isdir(path):
            continue
        try:
            if os.stat(path).st_uid != os.getuid() or not os.path.isfile(os.path.join(path, ".locked")):
                continue
            descriptor = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        except OSError:
            continue
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
            shutil.rmtree(path, ignore_errors=True)
        except OSError:
            pass
        finally:
            os.close(descriptor)
    try:
        tree = tempfile.mkdtemp(prefix=prefix + ".", dir=base)
        lock = os.open(tree, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        open(os.path.join(tree, ".locked"), "wb").close()
    except OSError as error:
        raise Refused(f"cannot make a temporary directory in {base}: {error.strerror}") from None
    return tree, lock


def prescan(arguments: list[str]) -> tuple[str, list[tuple[str, str]]]:
    """--report-json, found before anything else is read so that a command
    line refused as a whole still gets one, and every file the command line
    names as given (for a report that may not name one)."""
    names = {o.name for o in options.RELEASE_OPTIONS + options.VERIFY_OPTIONS if o.kind in ("input", "tool")} | {"--verify"}
    report_json, named = "", []
    for i, argument in enumerate(arguments):
        name, _, value = argument.partition("=")
        if not _:
            value = arguments[i + 1] if i + 1 < len(arguments) else ""
        if name == "--report-json" and value and "\n" not in value and "\r" not in value:
            report_json = options.absolute(value)
        elif name in names and value:
            named.append((name, options.absolute(value)))
    return report_json, named


def prepare_report_json(path: str, named: list[tuple[str, str]]) -> None:
    """The JSON report's name checked before any work: a link or anything but
    a regular file there, a file the run is given, or a file that is no
    earlier report of ours is refused and left as it is; an earlier report is
    removed at once, so that no earlier run's verdict can be read as this one's."""
    said = options.one_line(path)
    if os.path.islink(path) or (os.path.lexists(path) and not os.path.isfile(path)):
        raise Refused(f"--report-json: '{said}' exists and is not a regular file; it is left as it is: remove it "
                      "yourself, or choose another name")
    own = inputs.identity(path)
    for option, given in named:
        if own is not None and inputs.identity(given) == own:
            raise Refused(f"--report-json: '{said}' is the file given with {option}; it is left as it is: choose "
                          "another name")
    if os.path.exists(path) and not report.is_earlier_report(path):
        raise Refused(f"--report-json: '{said}' exists and is not an earlier report of release.sh; it is left as it "
                      "is: remove it yourself, or choose another name")
    directory = os.path.dirname(path)
    try:
        os.makedirs(directory, exist_ok=True)
        descriptor, probe = tempfile.mkstemp(prefix=".release-probe.", dir=directory)
        os.close(descriptor)
        os.unlink(probe)
    except OSError as error:
        raise Refused(f"--report-json: cannot write into '{options.one_line(directory)}': {error.strerror}") from None
    report.sweep_temporaries(path, ".release-tmp")
    if os.path.exists(path):
        try:
            os.unlink(path)
        except OSError as error:
            raise Refused(f"--report-json: cannot remove the earlier '{said}': {error.strerror}") from None


def write_reports(run: Run) -> str:
    """Every writer of the record; the reason when one cannot write."""
    run.reported = True
    for writer in run.writers:
        try:
            writer(run.record)
        except OSError as error:
            return error.strerror or str(error)
    return ""


def finish(run: Run, code: int, cause: str, report_json: str, stopped: bool = False) -> int:
    """The end of every run that does not succeed: the reports of the outcome,
    then the one line that names the cause, last."""
    run.record.end(code, cause, stopped)
    if not run.reported:
        reason = write_reports(run)
        if reason:
            cause = f"{cause}; --report-json: cannot write '{options.one_line(report_json)}': {reason}"
    try:
        print(f"release.sh: {cause}", file=sys.stderr, flush=True)
    except OSError:
        pass
    return code


def read_secret(descriptor_text: str) -> bytes:
    if descriptor_text not in ("0", "3", "4", "5", "6", "7", "8", "9"):
        raise Refused(f"--sign-password-fd takes a descriptor, 0 or 3 to 9, not '{descriptor_text}'")
    descriptor = int(descriptor_text)
    try:
        if os.isatty(descriptor):
            raise Refused(f"--sign-password-fd {descriptor} is a terminal; give the password through a pipe")
        chunks = []
        while True:
            chunk = os.read(descriptor, 65536)
            if not chunk:
                break
            chunks.append(chunk)
    except OSError:
        chunks = []
    secret = b"".join(chunks).rstrip(b"\n")
    if not secret:
        raise Refused(f"--sign-password-fd {descriptor}: no password could be read from descriptor {descriptor}")
    return secret


def release(run: Run, arguments: list[str], environment_secret: bytes | None, report_json: str) -> int:
    opts = options.parse(arguments, verify=False)
    for name, option in (("archive", "--archive"), ("setup", "--setup"), ("route", "--route"), ("version", "--version")):
        if opts[name] is None:
            raise Refused(f"{option} is missing", usage=True)
    if opts["out"] is None:
        raise Refused("--out is missing", usage=True)
    keys, revision_given = options.place_keys(opts["key"] or [])
    if not revision_given:
        warn("no --key SourceRevision=...: the image's version record says SourceRevision=unknown; give the revision "
             "the release was built from, for instance --key SourceRevision=$(git rev-parse HEAD)")
    settings: list[str] = []
    pairs: list[tuple[str, str]] = []
    for option in options.RELEASE_OPTIONS:
        value = opts.get(option.name[2:].replace("-", "_"))
        if value is None or option.kind in ("flag", "key", "fd", "out", "path"):
            continue
        if option.kind == "input":
            pairs.append((option.name, options.absolute(value)))
            value = options.absolute(value)
        elif option.kind == "elevation" and value != "required":
            raise Refused(f"--setup-elevation takes 'required', not '{value}'")
        elif option.kind == "uri" and ("pin-value=" in value.lower() or "pin-source=" in value.lower()):
            raise Refused(f"{option.name}: the URI holds a PIN (pin-value= or pin-source=); leave it out and give the PIN "
                          "with --sign-password-fd N or in BOOTSTRAPPER_SIGN_PASSWORD")
        elif option.kind == "timestamp":
            value = ";".join(value)
        elif option.kind == "tool":
            value = options.resolve_tool(value)
        settings.append(f"-D{option.setting}={value}")
    settings += [f"-DBOOTSTRAPPER_EXTRA_KEY_{i + 1}={key}" for i, key in enumerate(keys)]
    out = opts["out"]
    if "\n" in out or "\r" in out:
        raise Refused(f"--out: '{options.one_line(out)}' holds a line break; the image's name would not be the one asked for")
    for name in ("log", "report_json"):
        if opts[name] and ("\n" in opts[name] or "\r" in opts[name]):
            raise Refused(f"--{name.replace('_', '-')}: '{options.one_line(opts[name])}' holds a line break")
    secret, secret_source = None, ""
    if opts["sign_password_fd"] is not None:
        secret = read_secret(opts["sign_password_fd"])
        secret_source = f"read from --sign-password-fd {opts['sign_password_fd']}"
    elif environment_secret:
        secret, secret_source = environment_secret, "in the environment variable BOOTSTRAPPER_SIGN_PASSWORD"

    places = outputs.place(out, say)
    files = inputs.given(pairs)
    run.record.image = places.image
    run.record.settings = settings
    for final in places.names():
        if not os.path.islink(final):  # a link there is never replaced: refused below, as every link is
            inputs.refuse_if_given("--out", final, files)
    log_given = options.absolute(opts["log"]) if opts["log"] else ""
    if log_given:
        inputs.refuse_if_given("--log", log_given, files)
        taken = {os.path.realpath(p) for p in places.names()} | ({os.path.realpath(report_json)} if report_json else set())
        if os.path.realpath(log_given) in taken:
            raise Refused(f"--log: '{options.one_line(log_given)}' is an output of this release; choose another name")
        if os.path.lexists(log_given) and not (os.path.isfile(log_given) and not os.path.islink(log_given)
                                               and is_earlier_log(log_given)):
            raise Refused(f"--log: '{options.one_line(log_given)}' exists and is not an earlier log of release.sh; it is "
                          "left as it is: remove it yourself, or choose another name")
    if report_json and os.path.realpath(report_json) in {os.path.realpath(p) for p in places.names()}:
        raise Refused(f"--report-json: '{options.one_line(report_json)}' is an output of this release; choose another name")

    run.tree, run.tree_lock = make_tree("bootstrapper-release")
    expected = sum(os.stat(f.path).st_size for f in files if f.option in ("--archive", "--setup")) + 1048576
    outputs.guard(places, expected, run.made_dirs)
    certificate.check_signing_certificate(opts["sign_cert"] and options.absolute(opts["sign_cert"]) or "",
                                          opts["sign_pkcs12"] and options.absolute(opts["sign_pkcs12"]) or "",
                                          secret, secret_source)
    if log_given:
        run.log_final = log_given
        report.sweep_temporaries(log_given, ".release-log")
        try:
            descriptor, run.log_path = tempfile.mkstemp(prefix=f".{os.path.basename(log_given)}.", suffix=".release-log",
                                                        dir=os.path.dirname(log_given))
            os.write(descriptor, LOG_HEAD)
            os.close(descriptor)
        except OSError as error:
            raise Refused(f"--log: cannot write '{options.one_line(log_given)}': {error.strerror}") from None
    else:
        run.log_path = os.path.join(run.tree, "build.log")
        with open(run.log_path, "wb") as file:
            file.write(LOG_HEAD)
    shown = run.log_final or run.log_path
    log = open(run.log_path, "ab")
    followed = [0]

    def follow() -> None:
        if not opts["verbose"]:
            return
        with open(run.log_path, "rb") as file:
            file.seek(followed[0])
            data = file.read()
        followed[0] += len(data)
        sys.stderr.buffer.write(data)
        sys.stderr.flush()

    def run_stage(point: str, command: list[str], **keywords) -> int:
        keywords.setdefault("log", log)
        keywords["tree"] = run.tree  # the supervisor removes it when this run is killed
        log.flush()
        return stage.run(run.stages, point, command, follow=follow if opts["verbose"] else None,
                         unkept_log="" if run.log_final else "", **keywords)

    def fail_with_log(code: int, cause: str) -> Finish:
        run.log_named = True
        log.flush()
        if not run.log_final:
            descriptor, kept = tempfile.mkstemp(prefix="bootstrapper-release-log.")
            os.close(descriptor)
            shutil.copyfile(run.log_path, kept)
            print(f"release.sh: the build's log is kept: {kept}", file=sys.stderr, flush=True)
        else:
            print(f"release.sh: the build's log is kept: {run.log_final}", file=sys.stderr, flush=True)
        return Finish(code, cause)

    tree = os.path.join(run.tree, "tree")
    toolchain.ask_for_toolchains(tree)
    say(f"configuring the build (log: {shown})")
    if run_stage("configure", build.configure_command(tree, settings)) != 0:
        with open(run.log_path, encoding="utf-8", errors="replace") as file:
            raise fail_with_log(2, f"{build.configure_refusal_line(file.read())}; nothing was built")
    say("building the image")
    if run_stage("build", build.build_command(tree)) != 0:
        with open(run.log_path, encoding="utf-8", errors="replace") as file:
            raise fail_with_log(3, f"the build failed: {build.build_failure_line(file.read())}; no image was written")
    built = os.path.join(tree, "bin", "bootstrapper.exe")
    tool_inspector = os.path.join(tree, "bin", "image_inspector")

    signed = request = None
    arguments_file = os.path.join(tree, "sign-arguments.txt")
    if os.path.isfile(arguments_file):
        say("signing the image")
        with open(arguments_file, encoding="utf-8", errors="surrogateescape") as file:
            request = sign.parse_request([line.rstrip("\n") for line in file if line.rstrip("\n") != ""])
        request.inspector = tool_inspector
        try:
            signed = sign.sign(lambda point, command, **k: run_stage(point, command, **k), request, built, secret,
                               f"the password or PIN {secret_source}", run.tree, warn, False)
        except sign.SignFailed as failure:
            sign.delete(built)
            raise fail_with_log(3, build.as_options(f"signing failed: {failure}") + "; no image was written") from None
        run.record.signer, run.record.signer_sha256 = signed.signer, signed.signer_sha256
        run.record.signer_subject = signed.signer_subject
        run.record.stamp_time = signed.stamp_time or None
        run.record.stamp_authority = signed.stamp_authority or None
        run.record.stamp_url = signed.stamp_url or None
        say(f"signed by {signed.signer}" + (f"; timestamp {signed.stamp_time} from {signed.stamp_url}" if signed.stamp_url else ""))

    say("checking the image")
    facts_path = os.path.join(run.tree, "inspection.json")
    with open(os.path.join(run.tree, "report.txt"), "wb") as text, open(os.path.join(run.tree, "problems.txt"), "wb") as problems:
        status = run_stage("check", [tool_inspector, "--json", facts_path, built], log=text, err=problems)
    facts = inspector.read_json(facts_path)
    if status != 0 or facts is None:
        said = os.path.join(run.tree, "problems.txt")
        if status < 0 or not inspector.first_error(said):
            raise Failed(f"the built image was not checked: {inspector.no_verdict(status, said)}; no image was written")
        raise Failed(f"the built image breaks a rule: {inspector.first_error(said)}; no image was written")
    run.record.inspection = facts
    with open(os.path.join(run.tree, "report.txt"), "rb") as file:
        text_report = file.read()
    if signed is not None:
        text_report += (f"release signature check: {signed.line}\n"
                        + (f"release timestamp authority: {signed.stamp_url}\n" if signed.stamp_url else "")
                        + f"release signer sha256 (--expect-signer): {signed.signer_sha256}\n"
                        + f"release signer subject (--expect-signer-subject): {signed.signer_subject}\n").encode(
                            "utf-8", "surrogateescape")
    for line in text_report.decode("utf-8", "replace").splitlines():
        if line.startswith("warning: "):
            warn(line[len("warning: "):])
    inspector.keep(tool_inspector)
    run.record.check("rules", "ok", "the image keeps every rule")
    if signed is not None:
        run.record.check("signature", "ok", f"signer {signed.signer}")
        if signed.stamp_url:
            run.record.check("timestamp", "ok", f"{signed.stamp_time} by {signed.stamp_authority} from {signed.stamp_url}")
    else:
        run.record.check("signature", "none", "not signed")

    # The provenance record, from the facts the report gives, signed by the image's own key.
    try:
        statement_facts = provenance_record.release_facts(
            run.record, opts, options.RELEASE_OPTIONS, os.path.basename(places.image), build.ROOT, tree,
            tool_inspector, request.tool if request is not None else None, time.time())
        record_line = provenance_record.release_record(statement_facts, request, facts, secret)
    except provenance.ProvenanceError as error:
        raise Failed(f"the provenance record: {error}; no image was written") from None
    run.record.provenance = {"record": os.path.basename(places.provenance),
                             "keyid": (json.loads(record_line)["signatures"] or [{}])[0].get("keyid")}
    say(f"writing {places.image}")
    digest = facts.get("image_sha256") or ""
    run.staging = outputs.stage_set(places, built, digest, text_report, record_line, report.file_mode(),
                                    lambda: stage.hook(run.stages, "copying"))
    say(f"image sha256 {digest}")
    # The renames are not interrupted: a signal waits until the set is whole.
    signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    outputs.commit(places, run.staging)
    run.staging = ""
    for signum in STOP_SIGNALS:
        signal.signal(signum, signal.SIG_IGN)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)
    run.made_dirs = []
    run.record.outputs = list(places.names())
    run.record.end(0, None)
    reason = write_reports(run)
    if reason:
        raise Failed(f"--report-json: cannot write '{options.one_line(report_json)}': {reason}")
    log.close()
    run.remove_made()
    for line in (f"Image: {places.image}", f"Checksum: {places.sums}", f"Report: {places.report}",
                 f"Provenance: {places.provenance}") + (
            (f"JSON report: {report_json}",) if report_json else ()):
        try:
            print(line, flush=True)
        except OSError:
            pass
    return 0


def verify_run(run: Run, arguments: list[str], report_json: str) -> int:
    if len(arguments) < 2:
        raise Refused("--verify needs an image")
    image = options.absolute(arguments[1]) if not arguments[1].startswith("/") else arguments[1]
    shown = arguments[1]
    opts = options.parse(arguments[2:], verify=True)
    run.record.image = shown
    if opts["expect_signer"]:
        opts["expect_signer"] = verify.normalised_fingerprint(opts["expect_signer"])
    if opts["sha256"] is not None:
        if not verify.HEX64.fullmatch(opts["sha256"].lower()):
            raise Refused(f"--sha256 takes 64 hexadecimal digits, not '{opts['sha256']}'")
    if not (opts["expect_signer"] or opts["expect_signer_subject"] or opts["sha256"]):
        raise Refused("--verify needs --expect-signer FINGERPRINT (or --expect-signer-subject DN), or --sha256 HEX: "
                      "without one of them, anyone the trust bundle trusts could sign an image that verifies")
    if not os.path.isfile(image):
        raise Refused(f"--verify: '{options.one_line(shown)}' is not a file")
    for name in ("archive", "setup", "sign_cafile", "sign_tsa_cafile"):
        if opts[name] and not os.path.isfile(opts[name]):
            raise Refused(f"--{name.replace('_', '-')}: '{options.one_line(opts[name])}' does not exist")
    run.tree, run.tree_lock = make_tree("bootstrapper-verify")
    tool = inspector.find(opts["inspector"], run.tree)
    trust = verify.trust_file(opts)
    facts_path = os.path.join(run.tree, "inspection.json")
    with open(os.path.join(run.tree, "report"), "wb") as text, open(os.path.join(run.tree, "problems"), "wb") as problems:
        status = stage.run(run.stages, "inspect", verify.inspector_command(tool, facts_path, shown, opts, trust),
                           tree=run.tree, log=text, err=problems)
    facts = inspector.read_json(facts_path)
    # A report from an inspector that a signal killed is not taken, whole as it may look.
    if status < 0 or facts is None or not facts.get("image_sha256"):
        raise Refused(f"--verify: the inspector could not read '{options.one_line(shown)}': "
                      + inspector.no_verdict(status, os.path.join(run.tree, "problems")))
    run.record.inspection = facts
    failures = verify.decide(facts, run.record, shown, opts, trust,
                             lambda text: print(text, flush=True), lambda text: print(text, file=sys.stderr, flush=True))
    summary = run.record.cause
    if failures:
        raise Finish(1, f"verify {shown}: {summary}: FAILED")
    run.record.end(0, None)
    reason = write_reports(run)
    if reason:
        raise Refused(f"--report-json: cannot write '{options.one_line(report_json)}': {reason}")
    run.remove_made()
    print(f"release.sh: verify {shown}: {summary}: verified", flush=True)
    return 0


def main(arguments: list[str]) -> int:
    # A secret in the environment is taken out of it before anything runs:
    # it reaches only the signing, through pipes.
    secret = sign.take_environment_secret()

    def stopped(signum, frame):
        raise Stopped(signum)

    for signum in STOP_SIGNALS:
        signal.signal(signum, stopped)
    verifying = bool(arguments) and arguments[0] == "--verify"
    run = Run(stages=stage.Stages(hook=os.environ.get("BOOTSTRAPPER_RELEASE_TEST_HOOK", ""),
                                  environment=dict(os.environ)),
              record=report.Record(mode="verify" if verifying else "release"))
    report_json = ""
    try:
        try:
            if arguments and arguments[0] in ("--help", "-h"):
                sys.stdout.write(options.usage())
                return 0
            if not arguments:
                sys.stderr.write(options.usage())
                return 2
            report_json, named = prescan(arguments)
            if report_json:
                try:
                    prepare_report_json(report_json, named)
                except Refused:
                    report_json = ""
                    raise
                run.writers.append(report.json_writer(report_json))
            if verifying:
                return verify_run(run, arguments, report_json)
            return release(run, arguments, secret, report_json)
        except Finish as end:
            if end.usage:
                sys.stderr.write(options.usage())
            run.remove_made()
            return finish(run, end.code, end.cause, report_json)
        except BrokenPipeError:
            raise Stopped(signal.SIGPIPE)
    except Stopped as stop:
        for signum in STOP_SIGNALS:
            signal.signal(signum, signal.SIG_IGN)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)
        run.remove_made()
        name = signal.Signals(stop.signum).name
        return finish(run, 128 + stop.signum, f"stopped by {name}; nothing was written", report_json, stopped=True)
