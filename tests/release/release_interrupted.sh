#!/bin/sh
# release_interrupted.sh SOURCE SCRATCH SETUP SIGNAL: a signed release
# stopped by SIGNAL (TERM, INT, HUP or PIPE) at each of its stages:
# configure, build, signing (osslsigncode held at work by a stand-in that
# waits) and copying. A test hook of release.sh sends the signal while the
# stage runs. Each time release.sh exits at once with 128+N, its last line
# says so, and it leaves nothing: no image, record or report in --out (the
# user's file there kept, no temporary name), nothing in its temporary
# directory, no process of it running. Then a release into the same --out
# works. With TERM, the whole process group is also signalled from outside,
# as a cancelled CI job does, once configure is seen under way; with PIPE,
# release.sh also writes into a pipe that its reader closed.
source=$1 scratch=$2 setup=$3 signal=$4
release=$source/scripts/release.sh
fail() { echo "FAIL: $*"; exit 1; }
case "$signal" in HUP) number=1 ;; INT) number=2 ;; PIPE) number=13 ;; TERM) number=15 ;; *) fail "signal $signal" ;; esac
rm -rf "$scratch"
mkdir -p "$scratch/tmp" "$scratch/out"
echo "the user's file" >"$scratch/out/notes.txt"
head -c 20000 /dev/urandom >"$scratch/product.7z"
openssl req -x509 -newkey rsa:2048 -days 2 -subj "/CN=Kolvex test signing" -addext extendedKeyUsage=codeSigning \
  -keyout "$scratch/key.pem" -out "$scratch/cert.pem" -passout pass:kolvex-test >/dev/null 2>&1 || fail "openssl"
# A stand-in for osslsigncode: signs as it does, but first waits (bounded)
# for a file that never comes while the hook stops the release.
cat >"$scratch/slow-osslsigncode" <<EOT
#!/bin/sh
[ "\$1" = sign ] && [ -n "\${SLOW_SIGNING-}" ] && { : >"$scratch/signing-started"; i=0; while [ \$i -lt 300 ] && [ ! -e "$scratch/never" ]; do sleep 0.1; i=\$((i + 1)); done; }
exec osslsigncode "\$@"
EOT
chmod +x "$scratch/slow-osslsigncode"
# The hook: at the named point, waits (bounded) for what shows the stage is
# under way, then signals release.sh.
cat >"$scratch/hook" <<EOT
#!/bin/sh
[ "\$1" = "\$STOP_AT" ] || exit 0
i=0
while [ \$i -lt 300 ]; do
  case "\$1" in
    configure) ls "$scratch"/tmp/bootstrapper-release.*/tree/CMakeFiles >/dev/null 2>&1 && break ;;
    build) ls "$scratch"/tmp/bootstrapper-release.*/tree/.ninja_log >/dev/null 2>&1 && break ;;
    signing) [ -e "$scratch/signing-started" ] && break ;;
    *) break ;;
  esac
  sleep 0.05
  i=\$((i + 1))
done
date +%s%N >"$scratch/signalled-at"
if [ -n "\${SIGNAL_GROUP-}" ]; then
  # As a cancelled CI job does: the whole process group, this hook with it.
  kill -$signal "-\$(ps -o pgid= -p "\$2" | tr -d ' ')"
else
  kill -s $signal "\$2"
fi
EOT
chmod +x "$scratch/hook"
release_options() {
  echo --archive "$scratch/product.7z" --setup "$setup" --route cabinet --version 1.0.0.1 --key SourceRevision=test \
    --sign-cert "$scratch/cert.pem" --sign-key "$scratch/key.pem" --sign-password-fd 3 \
    --sign-tool "$scratch/slow-osslsigncode" --out "$scratch/out/"
}
# Nothing of the run is left: no files but the user's, no processes.
nothing_left() {
  [ "$(ls -A "$scratch/out")" = notes.txt ] || fail "$1: --out holds $(ls -A "$scratch/out" | tr '\n' ' ')"
  [ "$(cat "$scratch/out/notes.txt")" = "the user's file" ] || fail "$1: the user's file changed"
  [ -z "$(ls -A "$scratch/tmp")" ] || fail "$1: left in the temporary directory: $(ls -A "$scratch/tmp" | tr '\n' ' ')"
  for environment in $(grep -lsz -x -- "RELEASE_TEST_MARK=$mark" /proc/[0-9]*/environ); do
    pid=${environment#/proc/}
    fail "$1: process ${pid%/environ} of the release still runs: $(tr '\0' ' ' <"/proc/${pid%/environ}/cmdline")"
  done
}
stopped_as_expected() {
  [ "$code" -eq $((128 + number)) ] || { cat "$scratch/log"; fail "$1: exit $code, not $((128 + number))"; }
  [ "$(tail -n 1 "$scratch/log")" = "release.sh: stopped by SIG$signal; nothing was written" ] ||
    { cat "$scratch/log"; fail "$1: not the last line expected"; }
}

for point in configure build signing copying; do
  mark="$$-$point"
  rm -f "$scratch/signing-started"
  # shellcheck disable=SC2046
  echo kolvex-test | RELEASE_TEST_MARK=$mark TMPDIR=$scratch/tmp STOP_AT=$point SLOW_SIGNING=$([ "$point" = signing ] && echo yes) \
    BOOTSTRAPPER_RELEASE_TEST_HOOK=$scratch/hook sh "$release" $(release_options) 3<&0 >"$scratch/log" 2>&1
  code=$?
  ended=$(date +%s%N)
  stopped_as_expected "$point"
  # At once: the signing (osslsigncode at work) ends within 2 s of the signal.
  if [ "$point" = signing ] && [ $((ended - $(cat "$scratch/signalled-at"))) -ge 2000000000 ]; then
    fail "signing: the release ended $(((ended - $(cat "$scratch/signalled-at")) / 1000000)) ms after SIG$signal"
  fi
  grep -q "^release.sh: stopped by SIG$signal" "$scratch/log" || fail "$point: no message"
  nothing_left "$point"
  echo "stopped by SIG$signal during $point: nothing left"
done

if [ "$signal" = TERM ]; then
  # From outside, to the whole process group, once configure is under way.
  mark="$$-group"
  # shellcheck disable=SC2046
  echo kolvex-test | RELEASE_TEST_MARK=$mark TMPDIR=$scratch/tmp setsid sh "$release" $(release_options) 3<&0 \
    >"$scratch/log" 2>&1 &
  leader=$!
  i=0
  until ls "$scratch"/tmp/bootstrapper-release.*/tree/CMakeFiles >/dev/null 2>&1 || [ $i -ge 300 ]; do
    sleep 0.05
    i=$((i + 1))
  done
  kill -TERM "-$leader"
  wait "$leader"
  code=$?
  stopped_as_expected "process group"
  nothing_left "process group"
  echo "stopped by SIGTERM to its process group during configure: nothing left"
  # And during the copying of a 32 MB image, the group signalled by the hook.
  mark="$$-group-copying"
  head -c 33554432 /dev/urandom >"$scratch/product.7z"
  # shellcheck disable=SC2046
  echo kolvex-test | RELEASE_TEST_MARK=$mark TMPDIR=$scratch/tmp STOP_AT=copying SIGNAL_GROUP=yes \
    BOOTSTRAPPER_RELEASE_TEST_HOOK=$scratch/hook setsid sh "$release" $(release_options) 3<&0 >"$scratch/log" 2>&1 &
  wait $!
  code=$?
  stopped_as_expected "process group, copying"
  nothing_left "process group, copying"
  echo "stopped by SIGTERM to its process group while a 32 MB image was copied: nothing left"
fi
if [ "$signal" = PIPE ]; then
  mark="$$-pipe"
  # shellcheck disable=SC2046
  { echo kolvex-test | RELEASE_TEST_MARK=$mark TMPDIR=$scratch/tmp sh "$release" $(release_options) 3<&0 \
    2>"$scratch/log"; echo $? >"$scratch/status"; } | head -n 1 >/dev/null
  code=$(cat "$scratch/status")
  stopped_as_expected "a closed pipe"
  nothing_left "a closed pipe"
  echo "stopped by a closed pipe: nothing left"
fi

# Then a whole release into the same --out.
mark="$$-whole"
# shellcheck disable=SC2046
echo kolvex-test | RELEASE_TEST_MARK=$mark TMPDIR=$scratch/tmp sh "$release" $(release_options) 3<&0 >"$scratch/log" 2>&1 ||
  { cat "$scratch/log"; fail "the release after the stopped ones failed"; }
(cd "$scratch/out" && sha256sum -c bootstrapper.exe.sha256 >/dev/null) || fail "the record does not check"
grep -q "^signature: 1 certificate table entry" "$scratch/out/bootstrapper.txt" || fail "the image is not signed"
[ -z "$(ls -A "$scratch/tmp")" ] || fail "a whole release left: $(ls -A "$scratch/tmp")"
rm -rf "$scratch"
echo "release.sh stopped by SIG$signal at every stage: nothing left, and a later release works"
