# Sourced (". cmake/wine-env.sh"), never run: the one way into Wine for every
# script and test. wine_use_prefix DIR exports the environment of every Wine
# run and makes sure that DIR is a working prefix of the lane's Windows before
# anything else touches it; wine_prepare DIR does that and starts the prefix's
# persistent wineserver, as every run of a Windows program of ours needs.
#
# - Two lanes, chosen by BOOTSTRAPPER_WINE_LANE: "win32" (the default), a
#   32-bit Windows, and "win64", a 64-bit Windows on which our 32-bit
#   programs run under WoW64. Each lane has a prefix of its own beside the
#   build tree (wine_lane_prefix), and so a wineserver of its own.
# - WINEARCH of the lane on the very first call: with wine64 installed, any
#   Wine command on a prefix that does not exist yet (winepath included) makes
#   a 64-bit one, which WINEARCH=win32 afterwards only refuses.
# - LC_ALL=C.UTF-8 whatever the caller's locale: Wine turns Windows file names
#   into Unix ones through the locale's character set, and without a UTF-8
#   locale (LANG unset, as in containers, or LC_ALL=C) a non-ASCII name cannot
#   be made at all.
# - The prefix is made under a lock beside it, and marked ready only once its
#   registry files are written and a 32-bit program has run in it. A prefix of
#   the wrong architecture, or one left half-made, is rebuilt when this file
#   made it (it then holds .bootstrapper-prefix), and refused otherwise, with
#   a message that names what to delete.

# The lane's architecture: win32 or win64; anything else is refused.
wine_lane() {
  case ${BOOTSTRAPPER_WINE_LANE:-win32} in
    win32 | win64) echo "${BOOTSTRAPPER_WINE_LANE:-win32}" ;;
    *)
      echo "wine: BOOTSTRAPPER_WINE_LANE is '$BOOTSTRAPPER_WINE_LANE'; it must be win32 or win64" >&2
      return 1
      ;;
  esac
}

# wine_lane_prefix BUILD: the lane's prefix of the build tree BUILD.
wine_lane_prefix() {
  wine_prefix_lane=$(wine_lane) || return 1
  if [ "$wine_prefix_lane" = win32 ]; then echo "$1/wineprefix"; else echo "$1/wineprefix-$wine_prefix_lane"; fi
}

# In words, for messages.
wine_lane_words() {
  if [ "$1" = win32 ]; then echo "32-bit"; else echo "64-bit (WoW64)"; fi
}

wine_environment() {
  export WINEPREFIX="$1"
  WINEARCH=$(wine_lane) || return 1
  export WINEARCH
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"
  export LC_ALL=C.UTF-8
  unset DISPLAY WAYLAND_DISPLAY
}

# True when the prefix was made to the end and is one of the lane's.
wine_prefix_ready() {
  [ -f "$1/.ready" ] && [ -f "$1/system.reg" ] &&
    head -n 8 "$1/system.reg" | grep -qx "#arch=$WINEARCH"
}

# Why a prefix that is not ready is unusable, in a few words.
wine_prefix_fault() {
  if [ -f "$1/system.reg" ] && ! head -n 8 "$1/system.reg" | grep -qx "#arch=$WINEARCH"; then
    echo "it is not a $(wine_lane_words "$WINEARCH") prefix"
  else
    echo "it was not made to the end"
  fi
}

wine_use_prefix() {
  wine_environment "$1" || return 1
  wine_prefix_ready "$1" && return 0
  mkdir -p "$(dirname "$1")"
  (
    flock 9
    wine_prefix_ready "$1" && exit 0
    if [ -f "$1/.bootstrapper-prefix" ]; then
      wineserver -k </dev/null >/dev/null 2>&1 9>&- || true
      rm -rf "$1"
    elif [ -e "$1" ] && [ -n "$(ls -A "$1" 2>/dev/null)" ]; then
      echo "wine: $1 is not a usable Wine prefix for these programs ($(wine_prefix_fault "$1")), and this build did not make it;" \
        "delete it (rm -rf '$1') or point BOOTSTRAPPER_WINEPREFIX elsewhere, then run again" >&2
      exit 1
    fi
    mkdir -p "$1" && touch "$1/.bootstrapper-prefix" || exit 1
    log=$1.log
    # The registry files exist only once the wineserver has ended.
    wineboot -i </dev/null >"$log" 2>&1 9>&- && wineserver -w 9>&- &&
      head -n 8 "$1/system.reg" 2>/dev/null | grep -qx "#arch=$WINEARCH" || {
      echo "wine: could not make the $(wine_lane_words "$WINEARCH") Wine prefix $1 (are wine32:i386 and wine64 installed?); see $log" >&2
      exit 1
    }
    # A 32-bit program must run and hand back its exit code: on the 64-bit
    # lane the 32-bit command interpreter, under WoW64.
    program=cmd
    [ "$WINEARCH" = win64 ] && program='C:\windows\syswow64\cmd.exe'
    status=0
    wine "$program" /c exit 42 </dev/null >>"$log" 2>&1 9>&- || status=$?
    wineserver -w 9>&-
    if [ "$status" != 42 ]; then
      echo "wine: a 32-bit program does not run in the new prefix $1 (exit status $status); see $log" >&2
      exit 1
    fi
    touch "$1/.ready"
  ) 9>"$1.lock"
}

# The prefix, with a persistent wineserver, and Wine's background processes
# started with detached output, so that test runners do not wait for them on
# their pipes. Starting the session is a no-op when it already runs.
wine_prepare() {
  wine_use_prefix "$1" || return 1
  wineserver -p60 </dev/null >/dev/null 2>&1 || true
  wine cmd /c exit </dev/null >/dev/null 2>&1 || true
}
