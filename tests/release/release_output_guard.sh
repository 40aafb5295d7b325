#!/bin/bash
# release_output_guard.sh SOURCE SCRATCH SETUP: --out checked before any
# work, and the outputs on full and foreign file systems (small tmpfs mounts
# made here: needs root, else skipped with 77):
# - a read-only --out, and one without room for the image, are refused with
#   2 before configure, with their cause;
# - a disk that fills while the image is being written ends with 3 and
#   "No space left on device", leaving no temporary name behind;
# - the JSON report, with TMPDIR on another file system (/dev/shm), is
#   written whole beside its name and renamed; onto a full disk it is not
#   written at all (no empty or cut file), and the cause says ENOSPC;
# - two releases into one --out at once: the second is refused while the
#   first runs, and the first's printed hash is the image's.
source=$1 scratch=$2 setup=$3
release=$source/scripts/release.sh
fail() { echo "FAIL: $*"; cleanup; exit 1; }
mounts=()
cleanup() {
  local m
  [ -z "${holder-}" ] || kill "$holder" 2>/dev/null
  for m in "${mounts[@]}"; do umount "$m" 2>/dev/null; done
  rm -rf "$scratch" "${shm-}"
}
small_disk() {  # DIR SIZE [ro]
  mkdir -p "$1"
  mount -t tmpfs -o "size=$2${3:+,$3}" tmpfs "$1" 2>/dev/null || return 1
  mounts+=("$1")
}
rm -rf "$scratch"
mkdir -p "$scratch/json"
small_disk "$scratch/probe" 64k || { rm -rf "$scratch"; echo "skipped: no tmpfs can be mounted here"; exit 77; }
head -c 1000000 /dev/urandom >"$scratch/product.7z"
payload=(--archive "$scratch/product.7z" --setup "$setup" --route cabinet --version 1.2.3.4 --key SourceRevision=t)
json=$scratch/json/report.json
field() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$1" "$2"; }
# refused_early TEXT ARGUMENTS...: exit 2 before configure, the cause last.
refused_early() {
  local text=$1 status
  shift
  bash "$release" "${payload[@]}" --report-json "$json" "$@" >"$scratch/log" 2>&1
  status=$?
  [ "$status" -eq 2 ] || { cat "$scratch/log"; fail "exit $status, not 2: $text"; }
  tail -n 1 "$scratch/log" | grep -qF -- "$text" || { cat "$scratch/log"; fail "the last line says no '$text'"; }
  grep -q "configuring the build" "$scratch/log" && { cat "$scratch/log"; fail "configured before: $text"; }
  [ "$(field "$json" verdict)" = refused ] || fail "no refused JSON: $text"
}

small_disk "$scratch/read-only" 4m ro || fail "mount"
refused_early "--out: cannot write into '$scratch/read-only': Read-only file system" --out "$scratch/read-only/"
refused_early "--out: cannot make the directory '$scratch/read-only/sub': Read-only file system" \
  --out "$scratch/read-only/sub/x.exe"
small_disk "$scratch/small" 1m || fail "mount"
refused_early "--out: '$scratch/small' has " --out "$scratch/small/"
tail -n 1 "$scratch/log" | grep -q "bytes free, and the image with its record needs about [0-9]* (No space left on device)$" ||
  { cat "$scratch/log"; fail "the free space is not said"; }
[ -z "$(ls -A "$scratch/small")" ] || fail "the small disk holds $(ls -A "$scratch/small")"

# A disk that fills while the image is written: the hook fills it once the
# image is checked, before it is copied.
small_disk "$scratch/filling" 3m || fail "mount"
printf '%s\n' '#!/bin/sh' "[ \"\$1\" = check ] && head -c 4000000 /dev/zero >\"$scratch/filling/filler\" 2>/dev/null" \
  'exit 0' >"$scratch/fill-hook"
chmod +x "$scratch/fill-hook"
BOOTSTRAPPER_RELEASE_TEST_HOOK=$scratch/fill-hook bash "$release" "${payload[@]}" --report-json "$json" \
  --out "$scratch/filling/" >"$scratch/log" 2>&1
status=$?
[ "$status" -eq 3 ] || { cat "$scratch/log"; fail "a full disk while writing: exit $status, not 3"; }
tail -n 1 "$scratch/log" | grep -q "^release.sh: cannot .*No space left on device$" ||
  { cat "$scratch/log"; fail "a full disk while writing: no ENOSPC in the last line"; }
[ "$(ls -A "$scratch/filling")" = filler ] || fail "the full disk holds $(ls -A "$scratch/filling" | tr '\n' ' ')"
[ "$(field "$json" verdict)" = failed ] && field "$json" cause | grep -q "No space left on device" ||
  { cat "$json"; fail "the JSON of the full disk"; }

# The JSON report with TMPDIR on another file system: whole, renamed, nothing
# left in TMPDIR; onto a full disk: not written at all, ENOSPC said.
shm=$(mktemp -d /dev/shm/release-guard.XXXXXX) || fail "no /dev/shm"
TMPDIR=$shm bash "$release" "${payload[@]}" --report-json "$json" --out "$scratch/out/" >"$scratch/log" 2>&1 ||
  { cat "$scratch/log"; fail "a release with TMPDIR on /dev/shm"; }
[ "$(field "$json" verdict)" = released ] || fail "not released with TMPDIR on /dev/shm"
shipped=$(sha256sum <"$scratch/out/bootstrapper.exe" | cut -d' ' -f1)
TMPDIR=$shm bash "$release" --verify "$scratch/out/bootstrapper.exe" --sha256 "$shipped" --report-json "$json" >"$scratch/log" 2>&1 ||
  { cat "$scratch/log"; fail "a verify with TMPDIR on /dev/shm"; }
[ "$(field "$json" verdict)" = verified ] || fail "not verified with TMPDIR on /dev/shm"
[ -z "$(ls -A "$shm")" ] || fail "left in TMPDIR: $(ls -A "$shm")"
[ "$(ls -A "$scratch/json")" = report.json ] || fail "left beside the JSON: $(ls -A "$scratch/json")"
small_disk "$scratch/full" 64k || fail "mount"
head -c 100000 /dev/zero >"$scratch/full/filler" 2>/dev/null
TMPDIR=$shm bash "$release" --verify "$scratch/out/bootstrapper.exe" --sha256 "$shipped" --report-json "$scratch/full/report.json" \
  >"$scratch/log" 2>&1
status=$?
[ "$status" -eq 2 ] || { cat "$scratch/log"; fail "a verify whose JSON cannot be written: exit $status, not 2"; }
tail -n 1 "$scratch/log" | grep -q "^release.sh: --report-json: cannot write '$scratch/full/report.json': No space left on device" ||
  { cat "$scratch/log"; fail "the full disk of the JSON: not said"; }
[ "$(ls -A "$scratch/full")" = filler ] || fail "the full disk holds $(ls -A "$scratch/full" | tr '\n' ' ')"

# Two releases into one --out: the first held at configure by its hook.
printf '%s\n' '#!/bin/sh' "[ \"\$1\" = configure ] || exit 0" ": >\"$scratch/first-at-configure\"" \
  "i=0; while [ ! -e \"$scratch/go\" ] && [ \$i -lt 600 ]; do sleep 0.1; i=\$((i + 1)); done" >"$scratch/hold-hook"
chmod +x "$scratch/hold-hook"
BOOTSTRAPPER_RELEASE_TEST_HOOK=$scratch/hold-hook bash "$release" "${payload[@]}" --out "$scratch/shared/" \
  >"$scratch/first.log" 2>&1 &
holder=$!
i=0
while [ ! -e "$scratch/first-at-configure" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
[ -e "$scratch/first-at-configure" ] || fail "the first release did not reach configure"
refused_early "--out: another release is writing into '$scratch/shared' now" --out "$scratch/shared/other.exe"
: >"$scratch/go"
wait "$holder"
status=$?
holder=""
[ "$status" -eq 0 ] || { cat "$scratch/first.log"; fail "the first release: exit $status"; }
printed=$(sed -n 's/^release.sh: image sha256 //p' "$scratch/first.log")
[ "$printed" = "$(sha256sum <"$scratch/shared/bootstrapper.exe" | cut -d' ' -f1)" ] || fail "the printed hash is not the image's"
[ ! -e "$scratch/shared/other.exe" ] || fail "the refused release wrote its image"
cleanup
echo "release.sh: --out refused early when read-only or too small; ENOSPC said; JSON whole across file systems; one release per --out"
