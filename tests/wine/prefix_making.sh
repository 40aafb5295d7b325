#!/bin/sh
# prefix_making.sh SOURCE SCRATCH: the private Wine prefix, made and checked
# by cmake/wine-env.sh, in SCRATCH, for the lane that BOOTSTRAPPER_WINE_LANE
# chooses (win32 or win64):
# - three first calls at once on a prefix that does not exist, one of them
#   winepath, all get one prefix of the lane's architecture, marked ready
#   and as made here, in which a 32-bit program runs;
# - a prefix made here that has the other architecture, or lost its ready
#   mark, is rebuilt;
# - one not made here is refused, named in the message, and left as it was;
# - a lane that is neither is refused before any Wine program runs.
source=$1 scratch=$2
prefix=$scratch/wineprefix
arch=${BOOTSTRAPPER_WINE_LANE:-win32}
case $arch in
  win32) other=win64 ;;
  win64) other=win32 ;;
  *) echo "FAIL: BOOTSTRAPPER_WINE_LANE is '$arch'"; exit 1 ;;
esac
fail() { echo "FAIL: $*"; exit 1; }
end_server() { [ -d "$prefix" ] && WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1; }
trap 'end_server; rm -rf "$scratch"' EXIT
rm -rf "$scratch"
mkdir -p "$scratch"
BOOTSTRAPPER_WINEPREFIX=$prefix
export BOOTSTRAPPER_WINEPREFIX

# use COMMAND...: runs COMMAND on the prefix through the one way into Wine.
use() { sh -c '. "$1/cmake/wine-env.sh" && wine_use_prefix "$2" && shift 2 && exec "$@"' use "$source" "$prefix" "$@"; }
is_made() {
  head -n 8 "$prefix/system.reg" | grep -qx "#arch=$arch" || fail "$1: the prefix is not $arch"
  [ -f "$prefix/.ready" ] || fail "$1: the prefix is not marked ready"
  [ -f "$prefix/.bootstrapper-prefix" ] || fail "$1: the prefix is not marked as made here"
  status=0
  use wine cmd /c exit 7 || status=$?
  [ "$status" = 7 ] || fail "$1: a program in the prefix exits with $status, not 7"
  # The 32-bit command interpreter: under WoW64 on the 64-bit lane.
  interpreter=cmd
  [ "$arch" = win64 ] && interpreter='C:\windows\syswow64\cmd.exe'
  status=0
  use wine "$interpreter" /c exit 8 || status=$?
  [ "$status" = 8 ] || fail "$1: a 32-bit program in the prefix exits with $status, not 8"
}

use winepath -w "$scratch" >"$scratch/winepath.out" 2>&1 &
first=$!
use wine cmd /c exit 3 >/dev/null 2>&1 &
second=$!
sh "$source/cmake/wine-run.sh" cmd /c exit 0 >"$scratch/run.out" 2>&1 &
third=$!
wait $first || { cat "$scratch/winepath.out"; fail "winepath on a new prefix failed"; }
grep -q '^Z:\\' "$scratch/winepath.out" || { cat "$scratch/winepath.out"; fail "winepath gave no Windows path"; }
status=0
wait $second || status=$?
[ "$status" = 3 ] || fail "a program started with the new prefix exits with $status, not 3"
wait $third || { cat "$scratch/run.out"; fail "wine-run.sh on a new prefix failed"; }
is_made "a new prefix"

# Made here, then wrong: rebuilt, so the file planted in it is gone.
for fault in other-architecture unfinished; do
  end_server
  touch "$prefix/drive_c/planted"
  case $fault in
    other-architecture) sed -i "s/^#arch=$arch\$/#arch=$other/" "$prefix/system.reg" ;;
    unfinished) rm "$prefix/.ready" ;;
  esac
  use wine cmd /c exit 0 >"$scratch/use.out" 2>&1 || { cat "$scratch/use.out"; fail "a $fault prefix made here was not rebuilt"; }
  [ -e "$prefix/drive_c/planted" ] && fail "a $fault prefix made here was used as it was"
  is_made "a rebuilt $fault prefix"
done

# Not made here: refused before any Wine program runs, and kept.
end_server
rm "$prefix/.bootstrapper-prefix"
for fault in other-architecture unfinished; do
  case $fault in
    other-architecture) sed -i "s/^#arch=$arch\$/#arch=$other/" "$prefix/system.reg" ;;
    unfinished) sed -i "s/^#arch=$other\$/#arch=$arch/" "$prefix/system.reg" && rm "$prefix/.ready" ;;
  esac
  touch "$prefix/drive_c/planted"
  for command in "use winepath -w /" "sh $source/cmake/wine-run.sh cmd /c echo program-ran"; do
    if $command >"$scratch/use.out" 2>&1; then cat "$scratch/use.out"; fail "$command: a $fault prefix not made here was used"; fi
    grep -qF "rm -rf '$prefix'" "$scratch/use.out" || { cat "$scratch/use.out"; fail "$command: the refusal does not say what to delete"; }
    grep -q 'program-ran' "$scratch/use.out" && fail "$command: a program ran in the refused prefix"
    [ -e "$prefix/drive_c/planted" ] || fail "$command: the refused prefix was changed"
  done
done

# A lane that is neither: refused with its name, and no prefix is made.
rm -rf "$scratch/no-lane"
if BOOTSTRAPPER_WINE_LANE=win16 BOOTSTRAPPER_WINEPREFIX=$scratch/no-lane sh "$source/cmake/wine-run.sh" cmd /c echo program-ran \
  >"$scratch/use.out" 2>&1; then
  cat "$scratch/use.out"
  fail "the lane win16 was used"
fi
grep -q "BOOTSTRAPPER_WINE_LANE is 'win16'" "$scratch/use.out" || { cat "$scratch/use.out"; fail "the refusal does not name the lane"; }
[ -e "$scratch/no-lane" ] && fail "a prefix was made for the lane win16"
echo "prefix making ($arch): new, rebuilt and refused prefixes as they should be"
