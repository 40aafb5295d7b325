#!/bin/bash
# release_killed.sh SOURCE SCRATCH SETUP: release.sh killed with SIGKILL,
# which it cannot catch, during the build and during signing (osslsigncode
# held at work by a stand-in that waits). Its stages die with it, not after
# it: within a few seconds no process of the release runs, its temporary
# tree is gone, no temporary name is left in --out, and no earlier JSON
# report is left to be read as this run's. A tree left by a run killed
# before anything could remove it goes with the next run, while the tree of
# a run that still lives is kept; the lock of --out is free at once; a killed
# --verify takes its inspector with it. Then a release into the same --out
# works.
source=$1 scratch=$2 setup=$3
release=$source/scripts/release.sh
fail() { echo "FAIL: $*"; [ -z "${holder-}" ] || kill "$holder" 2>/dev/null; exit 1; }
rm -rf "$scratch"
mkdir -p "$scratch/tmp" "$scratch/out" "$scratch/json"
echo "the user's file" >"$scratch/out/notes.txt"
head -c 20000 /dev/urandom >"$scratch/product.7z"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Kolvex test signing" -addext extendedKeyUsage=codeSigning \
  -keyout "$scratch/key.pem" -out "$scratch/cert.pem" >/dev/null 2>&1 || fail "openssl"
cat >"$scratch/slow-osslsigncode" <<EOT
#!/bin/sh
[ "\$1" = sign ] && { : >"$scratch/signing-started"; i=0; while [ \$i -lt 600 ] && [ ! -e "$scratch/never" ]; do sleep 0.1; i=\$((i + 1)); done; }
exec osslsigncode "\$@"
EOT
chmod +x "$scratch/slow-osslsigncode"
# A compiler that takes its time over the product's sources (bounded), so
# that the build is still at work when release.sh is killed.
printf '%s\n' '#!/bin/sh' 'case "$*" in *"/bootstrap/"*) sleep 30 ;; esac' 'exec "$@"' >"$scratch/slow-compiler"
chmod +x "$scratch/slow-compiler"
# The hook: once the stage is seen at work, SIGKILL to release.sh.
cat >"$scratch/hook" <<EOT
#!/bin/sh
[ "\$1" = "\$KILL_AT" ] || exit 0
i=0
while [ \$i -lt 600 ]; do
  case "\$1" in
    build) ls "$scratch"/tmp/bootstrapper-release.*/tree/.ninja_log >/dev/null 2>&1 && break ;;
    signing) [ -e "$scratch/signing-started" ] && break ;;
  esac
  sleep 0.05
  i=\$((i + 1))
done
kill -KILL "\$2"
EOT
chmod +x "$scratch/hook"
options=(--archive "$scratch/product.7z" --setup "$setup" --route cabinet --version 1.0.0.1 --key SourceRevision=test
  --sign-cert "$scratch/cert.pem" --sign-key "$scratch/key.pem"
  --report-json "$scratch/json/report.json" --out "$scratch/out/")
members() { grep -lsz -x -- "RELEASE_TEST_MARK=$1" /proc/[0-9]*/environ | sed 's|^/proc/\([0-9]*\)/environ$|\1|'; }

for point in build signing; do
  mark="$$-$point"
  rm -f "$scratch/signing-started"
  echo '{"verdict": "released"}' >"$scratch/json/report.json"
  RELEASE_TEST_MARK=$mark TMPDIR=$scratch/tmp KILL_AT=$point BOOTSTRAPPER_RELEASE_TEST_HOOK=$scratch/hook \
    CMAKE_CXX_COMPILER_LAUNCHER=$([ "$point" = build ] && echo "$scratch/slow-compiler") \
    bash "$release" "${options[@]}" --sign-tool "$scratch/slow-osslsigncode" >"$scratch/log" 2>&1
  code=$?
  [ "$code" -eq 137 ] || { cat "$scratch/log"; fail "$point: exit $code, not 137 (SIGKILL)"; }
  # Dying with it: the kernel tells each stage's supervisor at once; it ends
  # its session (TERM, then KILL after 5 s) and removes the tree. The slow
  # compile and the waiting signer would go on for 30 and 60 s.
  i=0
  while { [ -n "$(members "$mark")" ] || [ -n "$(ls -A "$scratch/tmp")" ]; } && [ $i -lt 80 ]; do
    sleep 0.1
    i=$((i + 1))
  done
  for pid in $(members "$mark"); do
    fail "$point: process $pid of the killed release still runs: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
  done
  [ -z "$(ls -A "$scratch/tmp")" ] || fail "$point: left in the temporary directory: $(ls -A "$scratch/tmp" | tr '\n' ' ')"
  [ "$(ls -A "$scratch/out")" = notes.txt ] || fail "$point: --out holds $(ls -A "$scratch/out" | tr '\n' ' ')"
  [ ! -e "$scratch/json/report.json" ] || fail "$point: an earlier JSON report is left to be read as this run's"
  echo "killed during $point: nothing of it runs or is left"
done

# The signing script itself killed: osslsigncode, in a session of its own,
# dies with it.
rm -f "$scratch/signing-started"
cp "$setup" "$scratch/unsigned.exe"
RELEASE_TEST_MARK="$$-signer" bash "$source/cmake/sign-image.sh" "$scratch/unsigned.exe" --cert "$scratch/cert.pem" \
  --key "$scratch/key.pem" --tool "$scratch/slow-osslsigncode" >"$scratch/log" 2>&1 &
signer=$!
i=0
while [ ! -e "$scratch/signing-started" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i + 1)); done
[ -e "$scratch/signing-started" ] || fail "the signing did not start"
kill -KILL "$signer"
wait "$signer" 2>/dev/null
i=0
while [ -n "$(members "$$-signer")" ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
for pid in $(members "$$-signer"); do
  fail "process $pid of the killed signing still runs: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
done
echo "the signing script killed: osslsigncode died with it"

# The --out lock is the release's own: free the moment it is killed, so that
# the next release into --out is not refused meanwhile.
mark="$$-lock"
printf '%s\n' '#!/bin/sh' '[ "$1" = configure ] || exit 0' 'kill -KILL "$2"' >"$scratch/kill-hook"
chmod +x "$scratch/kill-hook"
RELEASE_TEST_MARK=$mark TMPDIR=$scratch/tmp BOOTSTRAPPER_RELEASE_TEST_HOOK=$scratch/kill-hook bash "$release" \
  "${options[@]}" --sign-tool osslsigncode >"$scratch/log" 2>&1
flock -n -w 1 "$scratch/out" true || fail "the lock of --out outlived the killed release"
i=0
while { [ -n "$(members "$mark")" ] || [ -n "$(ls -A "$scratch/tmp")" ]; } && [ $i -lt 80 ]; do
  sleep 0.1
  i=$((i + 1))
done
[ -z "$(members "$mark")" ] && [ -z "$(ls -A "$scratch/tmp")" ] || fail "the release killed at configure left something"
echo "killed during configure: the lock of --out free at once"

# --verify killed: its inspector dies with it and its tree goes.
mark="$$-verify"
printf '%s\n' '#!/bin/sh' ": >\"$scratch/inspecting\"" 'sleep 60' >"$scratch/slow-inspector"
chmod +x "$scratch/slow-inspector"
RELEASE_TEST_MARK=$mark TMPDIR=$scratch/tmp bash "$release" --verify "$setup" \
  --sha256 "$(sha256sum <"$setup" | cut -d' ' -f1)" --inspector "$scratch/slow-inspector" \
  >"$scratch/log" 2>&1 &
verifier=$!
i=0
while [ ! -e "$scratch/inspecting" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i + 1)); done
kill -KILL "$verifier"
wait "$verifier" 2>/dev/null
i=0
while { [ -n "$(members "$mark")" ] || [ -n "$(ls -A "$scratch/tmp")" ]; } && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
for pid in $(members "$mark"); do
  fail "process $pid of the killed verify still runs: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
done
[ -z "$(ls -A "$scratch/tmp")" ] || fail "the killed verify left: $(ls -A "$scratch/tmp")"
echo "verify killed: its inspector died with it, its tree went"

# A tree whose run is gone goes with the next run; one whose run lives stays
# (each marked as locked by its run).
mkdir -p "$scratch/tmp/bootstrapper-release.gone01/tree" "$scratch/tmp/bootstrapper-release.alive1/tree"
: >"$scratch/tmp/bootstrapper-release.gone01/.locked"
: >"$scratch/tmp/bootstrapper-release.alive1/.locked"
# The lock held by a process of its own (after exec, sleep itself holds it).
(flock 7 && exec sleep 300) 7<"$scratch/tmp/bootstrapper-release.alive1" >/dev/null 2>&1 &
holder=$!
i=0
until flock -n "$scratch/tmp/bootstrapper-release.alive1" true 2>/dev/null; [ $? -eq 1 ] || [ $i -ge 100 ]; do
  sleep 0.05
  i=$((i + 1))
done
echo kolvex | RELEASE_TEST_MARK="$$-whole" TMPDIR=$scratch/tmp bash "$release" "${options[@]}" \
  --sign-tool osslsigncode >"$scratch/log" 2>&1 || { cat "$scratch/log"; fail "the release after the killed ones failed"; }
[ ! -e "$scratch/tmp/bootstrapper-release.gone01" ] || fail "the tree of a run that is gone was kept"
[ -d "$scratch/tmp/bootstrapper-release.alive1" ] || fail "the tree of a run that lives was removed"
kill "$holder"
wait "$holder" 2>/dev/null
holder=""
(cd "$scratch/out" && sha256sum --quiet -c bootstrapper.exe.sha256) || fail "the record does not check"
rm -rf "$scratch"
echo "release.sh killed with SIGKILL during the build and the signing: its stages die with it, its tree goes"
