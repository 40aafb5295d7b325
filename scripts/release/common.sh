# Sourced by scripts/release.sh: messages, exit codes, and the running of
# each stage in a process group of its own, so that TERM, INT, HUP or PIPE
# ends the stage at once and leaves nothing half-made behind.
#
# Exit codes: 0 released or verified; 1 --verify found the image failing;
# 2 refused before anything was built (the command line, an input, a
# setting, --out); 3 the build, the signing or the check of the image
# failed; 128+N stopped by signal N (129 HUP, 130 INT, 141 PIPE, 143 TERM).

# A progress line.
say() { echo "release.sh: $*"; }
warn() { echo "release.sh: warning: $*" >&2; }
# The last line of every failure names the cause and the option or file.
problem() {
  echo "release.sh: $*" >&2
  exit 2
}
failed() {
  echo "release.sh: $*" >&2
  exit 3
}
absolute() { case "$1" in /*) echo "$1" ;; *) echo "$PWD/$1" ;; esac; }

# What this run has made, for its removal when it stops: the build tree, the
# log (unless --log named it), temporary files in the output directory,
# directories it created, and, while they are being renamed into place,
# the three outputs.
build="" log_file="" log_kept=no made_files="" made_dirs="" child="" follower=""
remember_file() { made_files="$made_files
$1"; }

# Ends the running stage: everything in its session (ninja gives each of its
# jobs a process group of its own, but they stay in the session), then
# waits, a few seconds at most, until none is left, and kills what is.
session_members() { ps -o pid= -s "$1" 2>/dev/null; }
stop_stage() {
  for pid in $follower $child; do
    kill -TERM "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null
    # shellcheck disable=SC2046
    kill -TERM $(session_members "$pid") 2>/dev/null
  done
  for pid in $follower $child; do wait "$pid" 2>/dev/null; done
  for pid in $child; do
    tries=0
    while [ -n "$(session_members "$pid")" ] && [ "$tries" -lt 50 ]; do
      sleep 0.1
      tries=$((tries + 1))
    done
    # shellcheck disable=SC2046
    kill -KILL $(session_members "$pid") 2>/dev/null
  done
  child="" follower=""
}

remove_made() {
  old_ifs=$IFS
  IFS='
'
  for file in $made_files; do rm -f "$file"; done
  # The directories it created, the deepest first, and only when empty.
  for directory in $made_dirs; do rmdir "$directory" 2>/dev/null; done
  IFS=$old_ifs
  made_files="" made_dirs=""
  [ -z "$build" ] || rm -rf "$build"
  build=""
}

# TERM, INT, HUP, PIPE: the stage is ended, everything made is removed, and
# the script exits at once.
stopped() {
  trap '' INT TERM HUP PIPE
  stop_stage
  remove_made
  [ "$log_kept" = yes ] || [ -z "$log_file" ] || rm -f "$log_file"
  echo "release.sh: stopped by SIG$1; nothing was written" >&2 2>/dev/null || true
  exit "$2"
}
catch_signals() {
  trap 'stopped HUP 129' HUP
  trap 'stopped INT 130' INT
  trap 'stopped PIPE 141' PIPE
  trap 'stopped TERM 143' TERM
}
# While the outputs are renamed into place a signal only marks the run as
# stopped; the renaming then finishes and is undone.
pending_signal=""
defer_signals() {
  trap 'pending_signal="HUP 129"' HUP
  trap 'pending_signal="INT 130"' INT
  trap 'pending_signal="PIPE 141"' PIPE
  trap 'pending_signal="TERM 143"' TERM
}

# For the tests of interruption only: BOOTSTRAPPER_RELEASE_TEST_HOOK names a
# program run at each POINT (configure, build, signing, copying) while that
# stage is under way, with the point and this script's process number.
test_hook() {
  [ -z "${BOOTSTRAPPER_RELEASE_TEST_HOOK-}" ] || "$BOOTSTRAPPER_RELEASE_TEST_HOOK" "$1" "$$"
}

# run_stage POINT COMMAND...: runs COMMAND in a session of its own with its
# output appended to the log (and shown on the error output with
# --verbose); with feed_secret=yes its standard input is a pipe holding the
# secret. Returns its exit status.
run_stage() {
  point=$1
  shift
  start=$(($(wc -c <"$log_file") + 1))
  # The stage's own temporary files (the compilers') go into the build tree,
  # and so go with it.
  mkdir -p "$build/tmp"
  if [ "${feed_secret-}" = yes ]; then
    printf '%s' "$secret" | TMPDIR=$build/tmp setsid "$@" >>"$log_file" 2>&1 &
  else
    TMPDIR=$build/tmp setsid "$@" </dev/null >>"$log_file" 2>&1 &
  fi
  child=$!
  if [ "$verbose" = yes ]; then
    setsid tail -s 0.2 -c "+$start" -f --pid="$child" "$log_file" >&2 &
    follower=$!
  fi
  test_hook "$point"
  wait "$child"
  status=$?
  [ -z "$follower" ] || wait "$follower"
  child="" follower=""
  return "$status"
}
