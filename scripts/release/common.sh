# Sourced by scripts/release.sh: messages, exit codes, the outcome of a run,
# and the running of each stage in a session of its own that ends with the
# stage, with a TERM, INT, HUP or PIPE of this script, and with this script
# itself, SIGKILL included (scripts/release/stage.sh).
#
# Exit codes: 0 released or verified; 1 --verify found the image failing;
# 2 refused before anything was built (the command line, an input, a
# setting, --out); 3 the build, the signing or the check of the image
# failed; 128+N stopped by signal N (129 HUP, 130 INT, 141 PIPE, 143 TERM).

# A progress line.
say() { echo "release.sh: $*"; }
warn() { echo "release.sh: warning: $*" >&2; }

# finish CODE CAUSE...: the end of every run that does not succeed: the
# JSON report of the outcome (with --report-json), then the one line that
# names the cause and the option or file, last.
cause=""
finish() {
  local code=$1
  shift
  cause="$*"
  report_outcome "$code"
  echo "release.sh: $cause" >&2 2>/dev/null || true
  exit "$code"
}
problem() { finish 2 "$@"; }
failed() { finish 3 "$@"; }
absolute() { case "$1" in /*) printf '%s\n' "$1" ;; *) printf '%s\n' "$PWD/$1" ;; esac; }
# The reason that ends a tool's complaint ("cp: error writing 'x': No space
# left on device" gives "No space left on device").
reason_of() { tail -n 1 | sed 's/.*: //'; }

# What this run has made, for its removal when it stops: the build tree, the
# log (unless --log named it), temporary files in the output directory,
# directories it created, and, while they are being renamed into place,
# the outputs.
build="" log_file="" log_kept=no child="" follower=""
made_files=() made_dirs=()
remember_file() { made_files+=("$1"); }

# Ends the running stage: its supervisor ends everything in its session
# (ninja gives each of its jobs a process group of its own, but they stay in
# the session) and exits; the follower of --verbose goes with it.
stop_stage() {
  local pid
  for pid in $follower $child; do kill -TERM "$pid" 2>/dev/null; done
  for pid in $follower $child; do wait "$pid" 2>/dev/null; done
  child="" follower=""
}

remove_made() {
  local file directory
  for file in "${made_files[@]}"; do rm -f "$file"; done
  # The directories it created, the deepest first, and only when empty.
  for directory in "${made_dirs[@]}"; do rmdir "$directory" 2>/dev/null; done
  made_files=() made_dirs=()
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
  finish "$2" "stopped by SIG$1; nothing was written"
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
# program run at each POINT (configure, build, signing, check, copying) while
# that stage is under way, with the point and this script's process number.
test_hook() {
  [ -z "${BOOTSTRAPPER_RELEASE_TEST_HOOK-}" ] || "$BOOTSTRAPPER_RELEASE_TEST_HOOK" "$1" "$$"
}

# A temporary tree of this script's own: TMPDIR/PREFIX.XXXXXX, locked (fd 8)
# while any process of this run lives, and marked (.locked) once it is. Marked
# trees whose lock nobody holds belong to a run that was killed and are
# removed first: they go with the next run at the latest. A tree without the
# mark may be one that another run has only just made, and is left alone.
make_tree() {
  local prefix=$1 stale
  for stale in "${TMPDIR:-/tmp}/$prefix".*; do
    [ -d "$stale" ] && [ ! -L "$stale" ] && [ -O "$stale" ] && [ -f "$stale/.locked" ] || continue
    # shellcheck disable=SC2094
    { flock -n 7 && rm -rf "$stale"; } 7<"$stale" 2>/dev/null
  done
  build=$(mktemp -d "${TMPDIR:-/tmp}/$prefix.XXXXXX") || problem "cannot make a temporary directory in ${TMPDIR:-/tmp}"
  exec 8<"$build" && flock -n 8 && : >"$build/.locked" || problem "cannot lock the temporary directory $build"
}

# run_stage POINT COMMAND...: runs COMMAND under scripts/release/stage.sh, in
# a session of its own that dies with this script, with its output appended
# to the log (and shown on the error output with --verbose); with
# feed_secret=yes its standard input is a pipe holding the secret. Returns
# its exit status.
run_stage() {
  local point=$1 start status unkept=""
  shift
  start=$(($(wc -c <"$log_file") + 1))
  [ "$log_kept" = yes ] || unkept=$log_file
  # The stage's own temporary files (the compilers') go into the build tree,
  # and so go with it.
  mkdir -p "$build/tmp"
  set -- setsid setpriv --pdeathsig USR1 bash "$lib/stage.sh" "$$" "$build" "$unkept" -- "$@"
  if [ "${feed_secret-}" = yes ]; then
    printf '%s' "$secret" | TMPDIR=$build/tmp "$@" >>"$log_file" 2>&1 &
  else
    TMPDIR=$build/tmp "$@" </dev/null >>"$log_file" 2>&1 &
  fi
  child=$!
  if [ "$verbose" = yes ]; then
    setsid setpriv --pdeathsig KILL tail -s 0.2 -c "+$start" -f --pid="$child" "$log_file" >&2 &
    follower=$!
  fi
  test_hook "$point"
  wait "$child"
  status=$?
  [ -z "$follower" ] || wait "$follower"
  child="" follower=""
  return "$status"
}
