#!/bin/bash
# stage.sh RELEASE-PID TREE LOG -- COMMAND...: runs one stage of a release
# (started by release.sh as `setsid setpriv --pdeathsig USR1 bash stage.sh
# ...`, so that this shell leads a session of its own and the kernel sends
# it USR1 the moment release.sh dies, SIGKILL included). It runs COMMAND
# in its session and exits with COMMAND's status. When release.sh is gone
# it ends the whole session (ninja's jobs and osslsigncode among them) and
# removes the release's temporary tree TREE and, when not kept, its LOG:
# nothing of a killed release goes on working. TERM, INT, HUP or PIPE from
# a living release.sh (its own stop) only ends the session.
release_pid=$1 tree=$2 log=$3
shift 4
session=$$

# Every member but this shell: TERM, a few seconds for them to go, then KILL.
others() { ps -o pid= -s "$session" 2>/dev/null | awk -v self="$session" '$1 != self'; }
end_session() {
  local tries=0 members
  members=$(others)
  # shellcheck disable=SC2086
  [ -z "$members" ] || kill -TERM $members 2>/dev/null
  while [ -n "$(others)" ] && [ "$tries" -lt 50 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  members=$(others)
  # shellcheck disable=SC2086
  [ -z "$members" ] || kill -KILL $members 2>/dev/null
}
orphaned() {
  trap '' USR1 TERM INT HUP PIPE
  end_session
  # Only a tree that is release.sh's: a directory of ours, not a link.
  case "$tree" in */bootstrapper-release.* | */bootstrapper-verify.*)
    [ -d "$tree" ] && [ ! -L "$tree" ] && [ -O "$tree" ] && rm -rf "$tree" ;;
  esac
  [ -z "$log" ] || rm -f "$log"
  exit 137
}
# shellcheck disable=SC2317 # reached through the traps below
stopped() {
  trap '' USR1 TERM INT HUP PIPE
  end_session
  exit "$1"
}
trap orphaned USR1
trap 'stopped 129' HUP
trap 'stopped 130' INT
trap 'stopped 141' PIPE
trap 'stopped 143' TERM
# Died before the signal was asked for: the parent is someone else now.
[ "$PPID" = "$release_pid" ] || orphaned
# Standard input passed on (a background command's would be /dev/null).
exec 3<&0
"$@" <&3 3<&- &
exec 3<&-
wait "$!"
status=$?
# wait returns early for a trapped signal; its handler then exits.
exit "$status"
