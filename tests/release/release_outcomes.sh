#!/bin/bash
# release_outcomes.sh SOURCE SCRATCH SETUP: what release.sh says and writes
# when a release does not succeed, as a CI job reads it:
# - --report-json is written on every outcome, atomically under its name:
#   refused (2), failed (3), released (0), verify FAILED (1), each with its
#   exit code and one-line cause; an earlier run's report never survives a
#   later run, whatever that run's end;
# - a build that fails after configure exits with 3, naming the failure;
# - a symbolic link at an output's name (the image, the record, the report,
#   the JSON report), dangling or not, is refused and left as it is;
# - the minor cases: an input path with a newline, a FIFO, an unreadable
#   file, a directory, each with its true cause; an --out name with a
#   newline refused; a PIN inside a PKCS#11 URI refused before any build;
#   newlines in the paths of a JSON report kept, escaped.
source=$1 scratch=$2 setup=$3
release=$source/scripts/release.sh
fail() { echo "FAIL: $*"; exit 1; }
rm -rf "$scratch"
mkdir -p "$scratch/out"
head -c 30000 /dev/urandom >"$scratch/product.7z"
payload=(--archive "$scratch/product.7z" --setup "$setup" --route cabinet --version 1.2.3.4 --key SourceRevision=t)
# with_payload OPTION...: sets line to the options given and those of the
# payload that they do not give (each option once), and --out when not given.
with_payload() {
  local i argument given
  line=("$@")
  for ((i = 0; i < ${#payload[@]}; i += 2)); do
    given=no
    for argument in "$@"; do [ "$argument" != "${payload[i]}" ] || given=yes; done
    [ "$given" = yes ] || line+=("${payload[i]}" "${payload[i + 1]}")
  done
  given=no
  for argument in "$@"; do [ "$argument" != --out ] || given=yes; done
  [ "$given" = yes ] || line+=(--out "$scratch/out/")
}
json=$scratch/json/report.json
is_json() { python3 -m json.tool "$1" >/dev/null 2>&1 || { cat "$1"; fail "$2: not JSON"; }; }
# json_field FILE KEY: the value of a top-level key, as Python reads it.
json_field() { python3 -c 'import json,sys; v=json.load(open(sys.argv[1]))[sys.argv[2]]; print(v if v is not None else "null")' "$1" "$2"; }

# expect CODE VERDICT CAUSE ARGUMENTS...: release.sh exits with CODE, its
# last line holds CAUSE, and the JSON report says VERDICT, CODE and that
# cause.
expect() {
  local code=$1 verdict=$2 text=$3 status
  shift 3
  bash "$release" "$@" >"$scratch/log" 2>&1
  status=$?
  [ "$status" -eq "$code" ] || { cat "$scratch/log"; fail "exit $status, not $code: $*"; }
  tail -n 1 "$scratch/log" | grep -qF -- "$text" || { cat "$scratch/log"; fail "the last line says no '$text'"; }
  [ -f "$json" ] || { cat "$scratch/log"; fail "no JSON report for: $text"; }
  is_json "$json" "$text"
  [ "$(json_field "$json" verdict)" = "$verdict" ] || { cat "$json"; fail "verdict not $verdict: $text"; }
  [ "$(json_field "$json" exit_code)" = "$code" ] || { cat "$json"; fail "exit code not $code in the JSON: $text"; }
  [ "$(json_field "$json" cause)" = "$(tail -n 1 "$scratch/log" | sed 's/^release.sh: //')" ] ||
    { cat "$json"; fail "the JSON's cause is not the last line: $text"; }
  for left in "$(dirname "$json")"/.report.json.*; do
    [ ! -e "$left" ] || fail "a temporary JSON report left: $left ($text)"
  done
  return 0
}

# A released report first; each refusal and failure then replaces it.
bash "$release" "${payload[@]}" --report-json "$json" --out "$scratch/out/" >"$scratch/log" 2>&1 ||
  { cat "$scratch/log"; fail "the first release failed"; }
[ "$(json_field "$json" verdict)" = released ] && [ "$(json_field "$json" exit_code)" = 0 ] || fail "not released"
tail -n 4 "$scratch/log" >"$scratch/closing"
while read -r what name; do
  [ -f "$name" ] || { cat "$scratch/closing"; fail "the closing line '$what $name' names no file"; }
done < <(sed 's/^\(JSON report:\|[A-Za-z]*:\) /\1 /' "$scratch/closing" | sed 's/^JSON report:/JSON/')
grep -qx "Report: $scratch/out/bootstrapper.txt" "$scratch/closing" || { cat "$scratch/closing"; fail "the Report line"; }

expect 2 refused "unknown option '--colour'" --colour blue --report-json "$json"
with_payload --archive "$scratch/none.7z"
expect 2 refused "--archive: '$scratch/none.7z' does not exist" "${line[@]}" --report-json "$json"
with_payload --version 1.2.3.70000
expect 2 refused "--version: field 4 of '1.2.3.70000' is 70000, over 65535" "${line[@]}" --report-json "$json"
# A build that fails after configure: a compiler that refuses the product's sources.
printf '%s\n' '#!/bin/sh' 'case "$*" in *"/bootstrap/"*) echo "launcher: error: this compile is refused" >&2; exit 1 ;; esac' \
  'exec "$@"' >"$scratch/refusing-compiler"
chmod +x "$scratch/refusing-compiler"
CMAKE_CXX_COMPILER_LAUNCHER=$scratch/refusing-compiler expect 3 failed \
  "the build failed: launcher: error: this compile is refused; no image was written" "${payload[@]}" \
  --report-json "$json" --out "$scratch/out/"
grep -q "^release.sh: building the image" "$scratch/log" || fail "the failed build did not get past configure"
grep -q "^release.sh: the build's log is kept: " "$scratch/log" || fail "the failed build's log is not named"
kept=$(sed -n "s/^release.sh: the build's log is kept: //p" "$scratch/log")
grep -q "this compile is refused" "$kept" || fail "the kept log $kept does not hold the failure"
rm -f "$kept"
# The image of the first release is still there, untouched by the failures.
(cd "$scratch/out" && sha256sum --quiet -c bootstrapper.exe.sha256) || fail "a failed release changed the earlier output"

# verify: verified (0), FAILED (1), refused (2), each with its report.
shipped=$(sha256sum <"$scratch/out/bootstrapper.exe" | cut -d' ' -f1)
bash "$release" --verify "$scratch/out/bootstrapper.exe" --sha256 "$shipped" --archive "$scratch/product.7z" --report-json "$json" \
  >"$scratch/log" 2>&1 || { cat "$scratch/log"; fail "verify failed"; }
[ "$(json_field "$json" verdict)" = verified ] || { cat "$json"; fail "not verified"; }
expect 1 FAILED "archive FAILED (not $setup)" --verify "$scratch/out/bootstrapper.exe" --sha256 "$shipped" --archive "$setup" \
  --report-json "$json"
expect 2 refused "--verify: '$scratch/none.exe' is not a file" --verify "$scratch/none.exe" --sha256 "$shipped" --report-json "$json"

# Symbolic links at output names, dangling or to a file: refused, left as they are.
for name in bootstrapper.exe bootstrapper.exe.sha256 bootstrapper.txt; do
  for target in "$scratch/nowhere" "$scratch/product.7z"; do
    rm -rf "$scratch/linked"
    mkdir -p "$scratch/linked"
    ln -s "$target" "$scratch/linked/$name"
    expect 2 refused "--out: '$scratch/linked/$name' exists and is not an earlier output of release.sh" "${payload[@]}" \
      --report-json "$json" --out "$scratch/linked/"
    [ "$(readlink "$scratch/linked/$name")" = "$target" ] || fail "the link $name was replaced"
    [ "$(ls -A "$scratch/linked")" = "$name" ] || fail "beside the link $name: $(ls -A "$scratch/linked")"
    grep -q "configuring the build" "$scratch/log" && fail "the link $name was found only after configure"
  done
done
for target in "$scratch/nowhere" "$scratch/product.7z"; do
  ln -sfn "$target" "$scratch/linked.json"
  bash "$release" "${payload[@]}" --report-json "$scratch/linked.json" --out "$scratch/out/" >"$scratch/log" 2>&1
  status=$?
  [ "$status" -eq 2 ] || { cat "$scratch/log"; fail "a link at --report-json: exit $status, not 2"; }
  tail -n 1 "$scratch/log" | grep -qF -- "--report-json: '$scratch/linked.json' exists and is not a regular file" ||
    { cat "$scratch/log"; fail "a link at --report-json: not said"; }
  [ "$(readlink "$scratch/linked.json")" = "$target" ] || fail "the link at --report-json was replaced"
  [ ! -e "$scratch/nowhere" ] || fail "the link at --report-json was written through"
done
cmp -s "$scratch/product.7z" <(head -c 30000 "$scratch/product.7z") || fail "the archive behind the link changed"

# The minor cases: each input's true cause.
mkfifo "$scratch/fifo.7z"
mkdir -p "$scratch/a directory"
newline_name=$'\n'
newline_name="$scratch/line${newline_name}break.7z"
cp "$scratch/product.7z" "$newline_name"
cp "$scratch/product.7z" "$scratch/unreadable.7z"
chmod 000 "$scratch/unreadable.7z"
while IFS='^' read -r text options; do
  eval "set -- $options"
  with_payload "$@"
  expect 2 refused "$text" "${line[@]}" --report-json "$json"
  grep -q "configuring the build" "$scratch/log" && { cat "$scratch/log"; fail "configured before refusing: $text"; }
done <<EOF
--archive: '$scratch/fifo.7z' is a FIFO (a named pipe), not a file^--archive "$scratch/fifo.7z"
--archive: '$scratch/a directory' is a directory, not a file^--archive "$scratch/a directory"
--archive: '$scratch/line\\nbreak.7z' holds a line break^--archive "\$newline_name"
--sign-pkcs11-key: the URI holds a PIN (pin-value= or pin-source=)^--sign-pkcs11-module "$setup" --sign-pkcs11-key "pkcs11:token=t;object=k;pin-value=4711"
--sign-pkcs11-cert: the URI holds a PIN (pin-value= or pin-source=)^--sign-pkcs11-module "$setup" --sign-pkcs11-key "pkcs11:token=t;object=k" --sign-pkcs11-cert "pkcs11:token=t;object=c;PIN-SOURCE=file:/p"
--out: '$scratch/out\\nname.exe' holds a line break^--out "$scratch/out"$'\n'"name.exe"
EOF
grep -q 4711 "$json" "$scratch/log" && fail "the PIN of the URI was repeated"
# Unreadable: root reads every file, so the release runs as another user,
# from a copy of the scripts and the files it is given in a directory that
# user can reach (the project may lie where only root may enter, as under
# /root; the refusal comes before anything but the scripts is needed).
if setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null; then
  other=$(mktemp -d /tmp/release-outcomes.XXXXXX)
  chmod 755 "$other"
  cp -r "$source/scripts" "$other/scripts"
  cp "$scratch/product.7z" "$other/product.7z"
  cp "$setup" "$other/setup.exe"
  cp "$scratch/unreadable.7z" "$other/unreadable.7z"
  chmod 000 "$other/unreadable.7z"
  mkdir "$other/json"
  chmod -R a+rX "$other/scripts" "$other/product.7z" "$other/setup.exe"
  chmod 777 "$other/json"
  rm -f "$json"
  setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$other" TMPDIR="$other/json" bash "$other/scripts/release.sh" \
    --setup "$other/setup.exe" --route cabinet --version 1.2.3.4 --key SourceRevision=t \
    --archive "$other/unreadable.7z" --report-json "$other/json/report.json" --out "$other/json/out/" >"$scratch/log" 2>&1
  status=$?
  verdict=$(json_field "$other/json/report.json" verdict)
  rm -rf "$other"
  [ "$status" -eq 2 ] || { cat "$scratch/log"; fail "unreadable: exit $status, not 2"; }
  tail -n 1 "$scratch/log" | grep -qF -- "--archive: '$other/unreadable.7z' cannot be read: Permission denied" ||
    { cat "$scratch/log"; fail "unreadable: not its cause"; }
  [ "$verdict" = refused ] || fail "unreadable: no JSON"
else
  echo "not checked: an unreadable file (no other user to run as)"
fi

# Newlines in the paths of a JSON report: kept, escaped.
bash "$release" --verify "$scratch/out/bootstrapper.exe" --sha256 "$shipped" --archive "$newline_name" --report-json "$json" \
  >"$scratch/log" 2>&1 || { cat "$scratch/log"; fail "verify with an archive of a name with a newline"; }
python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); sys.exit(d["checks"]["archive"]["detail"] != sys.argv[2])' \
  "$json" "$newline_name" || { cat "$json"; fail "the archive's name with its newline is not kept in the JSON"; }
chmod -R u+rwX "$scratch"
rm -rf "$scratch"
echo "release.sh: a JSON report on every outcome, exit 3 after configure, links refused, each input's true cause"
