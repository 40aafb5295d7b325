#!/bin/bash
# The bootstrapper's benchmarks under Wine, with a warm wineserver:
# 1. whole runs beside a peer (a silent NSIS installer doing the same job with
#    the same payload, bench/peer_installer.nsi) and beside the floor (a
#    do-nothing image's start, the setup program's start on files in place,
#    a native copy and deletion of the same files), for each archive size,
#    the stages of a run from the measuring image, and two terms for the part
#    of the file work that the bootstrapper's way of writing cannot avoid (the
#    archive written from a read-only mapping in 8 MiB pieces and deleted, by
#    a native program and by a 32-bit image under Wine);
# 2. the payload limit: an image with a 2^30-byte archive built by
#    scripts/release.sh, beside the peer at that size;
# 3. the leftover removal of a "--cleanup" run, by number of leftovers;
# 4. peak resident memory, and the image's size without its payload.
# Every image is first checked (exit codes handed back, the archive reaching
# the setup program whole, nothing left in %TEMP%). Each size's contenders
# run back to back within a round, in an order that rotates from round to
# round; figures are medians over rounds with their 25th-75th percentiles.
# Writes bench/results.md and bench/results.png.
#   BENCH_ROUNDS=21 BENCH_LIMIT_ROUNDS=5 BENCH_LEFTOVER_ROUNDS=7
#   BENCH_MEMORY_RUNS=5 BENCH_LIMIT=1 BENCH_NOTE="..." bench/run.sh
# BENCH_NOTE, if given, goes into results.md as it is (what else ran, say).
# The build tree is $BENCH_BUILD_DIR (default: build-bench/), with its own
# Wine prefix; the incompressible payloads are generated there. BENCH_LIMIT=0
# leaves out the 2^30-byte case (it needs about 6 GiB of disk for a while;
# its files are deleted afterwards unless BENCH_KEEP_LIMIT=1).
# Started as "sh bench/run.sh", it hands itself over to bash.
[ -n "$BASH_VERSION" ] || exec bash "$0" "$@"
set -e -o pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
rounds=${BENCH_ROUNDS:-21}
limit_rounds=${BENCH_LIMIT_ROUNDS:-5}
leftover_rounds=${BENCH_LEFTOVER_ROUNDS:-7}
memory_runs=${BENCH_MEMORY_RUNS:-5}
with_limit=${BENCH_LIMIT:-1}
sizes="1 36 256"
limit_size=1024
leftover_counts="0 10 100 1000"
archive_name=KOLVEX.PACKED.7Z
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
started=$(date +%s)

fail() {
  echo "bench/run.sh: $*" >&2
  exit 1
}

# What the benchmark needs beyond the build: NSIS for the peer, hyperfine,
# gnuplot, GNU time.
sh "$root/scripts/install-deps.sh"
missing=""
for package in nsis hyperfine gnuplot-nox time; do
  dpkg -s "$package" >/dev/null 2>&1 || missing="$missing $package"
done
if [ -n "$missing" ]; then
  if [ "$(id -u)" != 0 ]; then
    fail "missing packages:$missing; as root, run: apt-get install -y --no-install-recommends$missing"
  fi
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends $missing
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-w64-mingw32.cmake" \
    -DBOOTSTRAPPER_BUILD_BENCH=ON -DBOOTSTRAPPER_BUILD_TESTS=OFF
fi
cmake --build "$build"
bin=$build/bin
data=$build/bench/data
work=$build/bench/run
peers=$build/bench/peer
limit=$build/bench/limit
rm -rf "$work" "$peers"
mkdir -p "$work/csv" "$work/floor" "$work/check" "$peers"

# archive SIZE: the incompressible archive of SIZE MiB.
archive() { if [ "$1" = "$limit_size" ]; then echo "$limit/archive-${1}m.bin"; else echo "$data/archive-${1}m.bin"; fi; }
# bootstrapper SIZE: the image of that size (the limit's from the release path).
bootstrapper() { if [ "$1" = "$limit_size" ]; then echo "$limit/release/bootstrapper.exe"; else echo "$bin/bench_bootstrapper_${1}m.exe"; fi; }
peer() { echo "$peers/peer_${1}m.exe"; }
# make_peer SIZE: builds the NSIS installer with that size's archive and the
# same setup program; prints the seconds it took.
make_peer() {
  local begin end
  begin=$(date +%s.%N)
  makensis -V2 -DARCHIVE="$(archive "$1")" -DARCHIVE_NAME="$archive_name" -DSETUP="$bin/bench_setup.exe" \
    -DOUTFILE="$(peer "$1")" "$root/bench/peer_installer.nsi" >"$work/makensis-$1.log" ||
    fail "makensis failed for $1 MiB: $(cat "$work/makensis-$1.log")"
  end=$(date +%s.%N)
  echo "$begin $end" | awk '{ printf "%.1f\n", $2 - $1 }'
}
for size in $sizes; do make_peer "$size" >/dev/null; done

# Every Windows program goes through Wine in the bench tree's own prefix. The
# prefix is made once by cmake/wine-run.sh; its first run also starts the
# persistent wineserver, so that no measured run pays for either. The timed
# commands then call wine directly with the same environment ($wine).
export BOOTSTRAPPER_WINEPREFIX="$build/wineprefix"
"$root/cmake/wine-run.sh" "$bin/bench_noop.exe"
. "$root/cmake/wine-env.sh"
wine_use_prefix "$BOOTSTRAPPER_WINEPREFIX"
wine=wine
temp=$(winepath -u "$($wine cmd /c echo %TEMP% | tr -d '\r')")
temp=${temp%/}
mkdir -p "$temp"
find "$temp" -mindepth 1 -delete
temp_clean() { [ -z "$(ls -A "$temp")" ]; }

# The floor's files, in place as a bootstrapper leaves them: the setup
# program and an archive.
cp "$bin/bench_setup.exe" "$work/floor/setup.exe"
cp "$data/archive-1m.bin" "$work/floor/$archive_name"
# (hyperfine splits its commands as a shell would: the quotation marks keep
# the backslashes of Windows paths.)
setup_command="$wine $work/floor/setup.exe '--install-archive=$(winepath -w "$work/floor/$archive_name")'"

# check NAME IMAGE SIZE CODE...: runs IMAGE once per exit code with the setup
# program reporting, and fails unless the run ends with that code, the setup
# program got the archive path and the arguments, the archive reached it
# whole, and %TEMP% is left as it was (empty).
check() {
  local name=$1 image=$2 size=$3 code rc line report_unix report
  shift 3
  report_unix=$work/check/report
  report=$(winepath -w "$report_unix")
  for code in "$@"; do
    rm -f "$report_unix" "$report_unix.archive"
    set +e
    env BENCH_SETUP_REPORT="$report" BENCH_SETUP_EXIT_CODE="$code" $wine "$image" --bench-check "a b"
    rc=$?
    set -e
    [ "$rc" = "$code" ] || fail "$name: exit code $rc, the setup program's was $code"
    line=$(iconv -f UTF-16LE -t UTF-8 "$report_unix" | sed -n 's/^command line: //p')
    case $line in
      *'\setup.exe" --install-archive="'*"\\$archive_name\" --bench-check \"a b\"") ;;
      *) fail "$name: the setup program's command line was: $line" ;;
    esac
    iconv -f UTF-16LE -t UTF-8 "$report_unix" | grep -qx "exit code: $code" ||
      fail "$name: the setup program did not report the exit code $code"
    cmp -s "$report_unix.archive" "$(archive "$size")" || fail "$name: the archive did not reach the setup program whole"
    temp_clean || fail "$name: left in %TEMP%: $(ls -A "$temp")"
  done
  rm -f "$report_unix" "$report_unix.archive"
  echo "  $name: exit codes $* handed back, archive whole, %TEMP% clean"
}
echo "Checks before timing"
for size in $sizes; do
  codes="0 37"
  [ "$size" = 1 ] && codes="0 1 37 103"
  # shellcheck disable=SC2086
  check "bootstrapper ${size} MiB" "$(bootstrapper "$size")" "$size" $codes
  # shellcheck disable=SC2086
  check "NSIS ${size} MiB" "$(peer "$size")" "$size" $codes
done

data_windows=$(winepath -w "$data")
work_windows=$(winepath -w "$work")
# contender NAME SIZE: the hyperfine arguments of one contender, in $entry.
contender() {
  case $1 in
    bootstrapper) entry=(-n bootstrapper "$wine $(bootstrapper "$2")") ;;
    nsis) entry=(-n nsis "$wine $(peer "$2")") ;;
    noop) entry=(-n noop "$wine $bin/bench_noop.exe") ;;
    setup) entry=(-n setup "$setup_command") ;;
    # The floor's share of the files: a directory made, both files copied
    # into it as cp does, and all deleted again, in one native process.
    copy) entry=(-n copy "$bin/copy_files $work/copy $(archive "$2") $work/floor/setup.exe") ;;
    # The archive written from a read-only mapping in the bootstrapper's
    # pieces and deleted: natively (d), and by a 32-bit image under Wine (e).
    # Each appends its write and delete times.
    mapped) entry=(-n mapped "$bin/mapped_write --times $work/mapped-${2}m.txt $work/mapped $(archive "$2")") ;;
    wmapped) entry=(-n wmapped "env 'BENCH_WRITE_SOURCE=$data_windows\\archive-${2}m.bin' 'BENCH_WRITE_DIR=$work_windows\\wmapped' 'BENCH_WRITE_TIMES=$work_windows\\wmapped-${2}m.txt' $wine $bin/bench_mapped_write_image.exe") ;;
    timed) entry=(-n timed "env 'BOOTSTRAPPER_STAGE_TIMES=$(winepath -w "$work/stages-${2}m.txt")' $wine $bin/bench_timed_${2}m.exe") ;;
  esac
}
# round_of SIZE ROUND CSV CONTENDER...: one hyperfine call with one run of
# each contender, back to back, starting at the ROUND-th (rotating), and in
# reverse order in odd rounds, so that each contender follows each of its
# neighbours in turn.
round_of() {
  local size=$1 round=$2 csv=$3 count i j
  shift 3
  local names=("$@") arguments=()
  count=${#names[@]}
  for ((i = 0; i < count; i++)); do
    if ((round % 2)); then j=$(((count - 1 - i + round) % count)); else j=$(((i + round) % count)); fi
    contender "${names[j]}" "$size"
    arguments+=("${entry[@]}")
  done
  hyperfine -N --runs 1 --style none "${arguments[@]}" --export-csv "$csv" >/dev/null 2>&1 ||
    fail "a timed command failed in round $round at $size MiB"
}

echo "1. Whole runs beside the peer and the floor: $rounds rounds"
# Round 0 is a warm-up: it brings every image and file into the page cache
# and is not counted.
contenders="bootstrapper nsis noop setup copy timed mapped wmapped"
for ((round = 0; round <= rounds; round++)); do
  for size in $sizes; do
    # shellcheck disable=SC2086
    round_of "$size" "$round" "$work/csv/full-$round-${size}m.csv" $contenders
  done
  if [ "$round" = 0 ]; then
    rm "$work"/csv/full-0-*.csv
    for size in $sizes; do
      for times in stages mapped wmapped; do : >"$work/$times-${size}m.txt"; done
    done
  fi
done
temp_clean || fail "the timed runs left in %TEMP%: $(ls -A "$temp")"

if [ "$with_limit" = 1 ]; then
  echo "2. The payload limit: 2^30 bytes, $limit_rounds rounds"
  df -h "$build" | awk 'NR == 2 { print "  disk before: " $4 " free" }'
  rm -rf "$limit"
  mkdir -p "$limit"
  # The limit as the inspector, and so the bootstrapper, has it.
  limit_bytes=$("$bin/image_inspector" --limits | jq -r .payload_size_limit) || fail "the inspector gives no limits"
  sh "$root/bench/make_random.sh" "$limit_bytes" $((limit_size + 100)) "$(archive "$limit_size")"
  # The release path: a fresh build tree configured with the release settings.
  begin=$(date +%s)
  sh "$root/scripts/release.sh" --archive "$(archive "$limit_size")" --setup "$bin/bench_setup.exe" --route cabinet \
    --version 1.0.0.0 --out "$limit/release" >"$work/release.log" 2>&1 || fail "release.sh failed: see $work/release.log"
  limit_release_s=$(($(date +%s) - begin))
  rm -rf "$limit/release/build"
  limit_peer_s=$(make_peer "$limit_size")
  check "bootstrapper 2^30 bytes" "$(bootstrapper "$limit_size")" "$limit_size" 37
  check "NSIS 2^30 bytes" "$(peer "$limit_size")" "$limit_size" 37
  for ((round = 1; round <= limit_rounds; round++)); do
    round_of "$limit_size" "$round" "$work/csv/limit-$round.csv" bootstrapper nsis noop setup copy
  done
  temp_clean || fail "the limit's runs left in %TEMP%: $(ls -A "$temp")"
fi

echo "3. Leftover removal: $leftover_rounds rounds"
# A leftover is a work directory holding three files, as a run that
# was cut short leaves it; mode 0700 is what Wine makes of a work
# directory's rights, and the removal takes only directories with those.
for count in $leftover_counts; do
  template=$work/leftovers-$count
  mkdir -p "$template"
  for ((i = 0; i < count; i++)); do
    dir=$template/$(printf 'KV_%05X.tmp' "$i")
    mkdir -m 0700 "$dir"
    printf 'archive part\n' >"$dir/KOLVEX.PACKED.7Z"
    printf 'setup\n' >"$dir/setup.exe"
    printf 'cabinet\n' >"$dir/SETUP.EX_"
  done
done
set -- -N --runs 1 --style none
for count in $leftover_counts; do
  set -- "$@" -n "leftovers_$count" --prepare "sh -c 'rm -rf $temp/KV_*; cp -r $work/leftovers-$count/. $temp/'" \
    "$wine $bin/bench_bootstrapper_1m.exe --cleanup"
done
for ((round = 1; round <= leftover_rounds; round++)); do
  hyperfine "$@" --export-csv "$work/csv/leftovers-$round.csv" >/dev/null
done
temp_clean || fail "the cleanup runs left in $temp: $(ls -A "$temp")"

echo "4. Memory: $memory_runs runs an image"
# peak_memory PROGRAM ARGUMENT...: "max-RSS peak-RssAnon peak-RssFile
# restarted" in KiB. The max RSS is the kernel's high-water mark of the one
# Linux process that the wine loader becomes (the Windows process), as wait4
# reports it; the setup program is a process of its own and not counted.
# RssAnon and RssFile are sampled from /proc while the process runs, so their
# peaks are lower bounds. When the first process cannot place the image (the
# 2^30-byte one), Wine starts the Windows process anew, detached, in a
# grandchild whose command line names the image by its Windows path; the
# figures are then that process's, its max RSS its VmHWM as last sampled, and
# "restarted" is 1.
peak_memory() {
  local windows_path
  windows_path=$(winepath -w "$1")
  /usr/bin/time -f '%M' -o "$work/time.txt" $wine "$@" &
  local pid=$! anon=0 file=0 peak=0 restarted=0 child="" target found state key value
  # The wine script and loader exec into the Windows process: its pid is
  # that of the time command's child.
  while [ -z "$child" ] && kill -0 "$pid" 2>/dev/null; do
    child=$(awk '{ print $1 }' "/proc/$pid/task/$pid/children" 2>/dev/null || true)
  done
  target=$child
  while [ -n "$target" ] && [ -r "/proc/$target/status" ]; do
    if [ "$restarted" = 0 ]; then
      # (The search's own grep names the path too.)
      found=$(grep -lF -- "$windows_path" /proc/[0-9]*/cmdline 2>/dev/null | while read -r cmdline; do
        [ "$cmdline" != "/proc/$child/cmdline" ] &&
          tr '\0' '\n' 2>/dev/null <"$cmdline" | head -n 1 | grep -qv 'grep$' && echo "$cmdline"
      done | head -n 1 || true)
      if [ -n "$found" ]; then
        target=${found#/proc/}
        target=${target%/cmdline}
        restarted=1
        anon=0
        file=0
        continue
      fi
    fi
    state=""
    while read -r key value _; do
      case $key in
        State:) state=$value ;;
        VmHWM:) [ "$value" -gt "$peak" ] && peak=$value ;;
        RssAnon:) [ "$value" -gt "$anon" ] && anon=$value ;;
        RssFile:) [ "$value" -gt "$file" ] && file=$value ;;
      esac
    done 2>/dev/null <"/proc/$target/status" || break
    [ "$state" = Z ] && break
  done
  local status=0
  wait "$pid" || status=$?
  [ "$status" = 0 ] || fail "a memory run of $* ended with $status"
  if [ "$restarted" = 1 ]; then echo "$peak $anon $file 1"; else echo "$(cat "$work/time.txt") $anon $file 0"; fi
}
# measure_memory LABEL RUNS PROGRAM ARGUMENT...
measure_memory() {
  local label=$1 runs=$2 run
  shift 2
  : >"$work/memory-$label.txt"
  for ((run = 1; run <= runs; run++)); do peak_memory "$@" >>"$work/memory-$label.txt"; done
}
measure_memory noop "$memory_runs" "$bin/bench_noop.exe"
# A "--cleanup" run of the bootstrapper loads its libraries but writes no
# payload.
measure_memory cleanup "$memory_runs" "$bin/bench_bootstrapper_1m.exe" --cleanup
memory_sizes=$sizes
for size in $sizes; do
  measure_memory "bootstrapper-$size" "$memory_runs" "$(bootstrapper "$size")"
  measure_memory "nsis-$size" "$memory_runs" "$(peer "$size")"
done
if [ "$with_limit" = 1 ]; then
  memory_sizes="$sizes $limit_size"
  measure_memory "bootstrapper-$limit_size" 1 "$(bootstrapper "$limit_size")"
  measure_memory "nsis-$limit_size" 1 "$(peer "$limit_size")"
  temp_clean || fail "the memory runs left in %TEMP%: $(ls -A "$temp")"
  limit_image_bytes=$(wc -c <"$(bootstrapper "$limit_size")")
  limit_peer_bytes=$(wc -c <"$(peer "$limit_size")")
  if [ "${BENCH_KEEP_LIMIT:-0}" != 1 ]; then rm -rf "$limit" "$(peer "$limit_size")"; fi
fi

echo "Writing bench/results.md and bench/results.png"
# stats NAME FILE...: "median p25 p75" in ms of a command's times over the
# CSVs (one run a file), by linear interpolation between ranks.
quartiles() {
  sort -n | awk '{ v[NR] = $1 }
    function q(p,  r, i) { r = 1 + (NR - 1) * p; i = int(r); return v[i] + (r - i) * (v[i + 1] - v[i]) }
    END { if (NR == 0) print "nan nan nan"; else printf "%.1f %.1f %.1f\n", q(0.5), q(0.25), q(0.75) }'
}
stats() {
  local name=$1
  shift
  awk -F, -v name="$name" '$1 == name { print $2 * 1000 }' "$@" | quartiles
}
# ratio_stats TOP BOTTOM FILE...: "median p25 p75" of the per-round ratio
# TOP / BOTTOM, where a term of the form a+b+c is the sum of those commands'
# times in the same round.
ratio_stats() {
  local top=$1 bottom=$2 file
  shift 2
  for file in "$@"; do
    awk -F, -v top="$top" -v bottom="$bottom" '
      { t[$1] = $2 }
      function sum(terms,  n, parts, i, s) { n = split(terms, parts, "+"); s = 0; for (i = 1; i <= n; i++) s += t[parts[i]]; return s }
      END { printf "%.6f\n", sum(top) / sum(bottom) }' "$file"
  done | sort -n | awk '{ v[NR] = $1 }
    function q(p,  r, i) { r = 1 + (NR - 1) * p; i = int(r); return v[i] + (r - i) * (v[i + 1] - v[i]) }
    END { printf "%.2f %.2f %.2f\n", q(0.5), q(0.25), q(0.75) }'
}
# cell "median p25 p75": "median (p25-p75)".
cell() { echo "$1" | awk '{ printf "%s (%s-%s)", $1, $2, $3 }'; }
# median_of_stage STAGE FILE: the median of one stage's microseconds, in ms.
median_of_stage() {
  tr ' ' '\n' <"$2" | awk -F= -v stage="$1" '$1 == stage { print $2 / 1000 }' | sort -n |
    awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) printf "%.2f\n", v[(NR + 1) / 2];
         else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# memory_median LABEL COLUMN: the median in MiB.
memory_median() {
  awk -v c="$2" '{ print $c / 1024 }' "$work/memory-$1.txt" | sort -n |
    awk '{ v[NR] = $1 } END { printf "%.1f\n", v[int((NR + 1) / 2)] }'
}
# target_line TEXT "median p25 p75" LIMIT at-most|at-least
target_line() {
  echo "$2 $3 $4" | awk -v text="$1" '{
    med = $1; lo = $2; hi = $3; limit = $4; most = ($5 == "at-most")
    met = most ? (med <= limit) : (med >= limit)
    verdict = met ? "met" : "missed"
    noise = (lo <= limit && limit <= hi) ? "spread wider than the margin: the round-to-round spread holds the target" : \
      ((most ? (hi <= limit) : (lo >= limit)) ? "p75 within the limit too: met in three rounds of four or more" : "the whole p25-p75 spread misses it: missed in three rounds of four or more")
    printf "| %s | %s %.2f | %.2f (%.2f-%.2f) | %s | %s |\n", text, most ? "<=" : ">=", limit, med, lo, hi, verdict, noise }'
}

results=$root/bench/results.md
plot_data=$work/plot.dat
cabinet_bytes=$(wc -c <"$data/SETUP.EX_")
setup_bytes=$(wc -c <"$bin/bench_setup.exe")
stages="leftover_removal command_line work_directory registry_tag resource_writing cabinet_expansion
  working_set_release setup_run discard"
full_csv() { echo "$work"/csv/full-*-"$1"m.csv; }
load_end=$(cut -d' ' -f1-3 /proc/loadavg)
{
  echo "# Benchmark results"
  echo
  echo "Generated by \`bench/run.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC') in $((($(date +%s) - started) / 60)) minutes: $(nproc) cores"
  echo "($(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')), $(free -g | awk '/^Mem:/ { print $2 }') GiB,"
  echo "Linux $(uname -r), $(wine --version), $(makensis -VERSION) (Debian's nsis), $(df -T "$build" | awk 'NR == 2 { print $2 }') file system."
  echo "Load average (1, 5, 15 min) at the start: $load_start; at the end: $load_end. A load"
  echo "well above zero means other work shared the machine, and every figure is the noisier for it."
  echo "Medians of $rounds rounds with their 25th-75th percentiles in brackets, after a warm-up round,"
  echo "under a warm wineserver. Payload: an incompressible archive of each size and a setup program of"
  echo "$setup_bytes bytes (incompressible padding) that exits at once; the bootstrapper carries it in"
  echo "an MSZIP cabinet of $cabinet_bytes bytes, NSIS zlib-compressed."
  if [ -n "${BENCH_NOTE:-}" ]; then
    echo
    echo "$BENCH_NOTE"
  fi
  if grep -q -E 'page_reporting|deferred_init' /proc/cmdline; then
    echo
    echo "This machine's kernel reports freed pages to its host and initialises pages lazily"
    echo "($(grep -o -E '(page_reporting[^ ]*|deferred_init[^ ]*)' /proc/cmdline | tr '\n' ' ' | sed 's/ $//')): a command that"
    echo "fills new page cache right after another freed hundreds of MiB pays for it, so the"
    echo "256 MiB and 2^30-byte figures vary widely from round to round."
  fi
  echo
  echo "## The contenders"
  echo
  echo "- **bootstrapper**: the image with the archive and the cabinet as resources, started without"
  echo "  arguments; it does its whole run (leftover removal, work directory, registry tag, writing"
  echo "  the archive and the cabinet, expanding setup.exe, the setup program's run, the discard)."
  echo "- **NSIS**: bench/peer_installer.nsi built by makensis with the same archive (stored) and"
  echo "  setup program (zlib), CRC check on: it unpacks both into a new directory under %TEMP%,"
  echo "  runs the setup program with the same command line (ExecWait), waits, deletes both files and"
  echo "  the directory, and ends with the setup program's exit code."
  echo "- **floor** = (a) + (b) + (c), what any program doing this job must at least spend:"
  echo "  (a) the start and end of a do-nothing image without a C runtime under Wine;"
  echo "  (b) the setup program's start and run on files already in place, with the same kind of"
  echo "  command line; (c) a native program (bench/copy_files.cpp, one process) that makes a new"
  echo "  directory, copies the archive and the setup program into it as \`cp\` does (copy_file_range)"
  echo "  and deletes both files and the directory again."
  echo "- Beside the floor, not part of it, two terms for the part of the file work that writing"
  echo "  from the image cannot avoid: (d) a native program (bench/mapped_write.cpp) that makes a"
  echo "  directory, writes the archive into it from a read-only mapping of the archive in pieces of"
  echo "  8 MiB (as the bootstrapper writes from its image's mapping) and deletes it and the"
  echo "  directory; (e) the same as a 32-bit image without a C runtime under Wine"
  echo "  (bench/mapped_write_program.cpp). Both time their writing and their deletion themselves."
  echo
  echo "Before any timing each image was run with the setup program reporting: exit codes 0, 1, 37"
  echo "and 103 (1 MiB) or 0 and 37 (other sizes) handed back unchanged, the setup program's command"
  echo "line ending with the installer's own arguments, the archive it was given byte-equal to the"
  echo "original, and %TEMP% empty afterwards; both contenders passed at every size (2^30 bytes:"
  echo "exit code 37). %TEMP% was also empty after all the timed runs."
  echo
  echo "Each round runs, for each size in turn, the eight commands of that size (bootstrapper, NSIS,"
  echo "a, b, c, the measuring image, d and e) back to back, starting one command later than the"
  echo "round before and in reverse order every other round, so that each follows each of its"
  echo "neighbours in turn. Ratios are taken within each round (the floor is that round's a + b + c)"
  echo "and summarised over the rounds."
  echo
  echo "## Targets"
  echo
  echo "| target | limit | measured: median (p25-p75) of the per-round ratio | verdict | noise |"
  echo "|---|---:|---:|---|---|"
  # shellcheck disable=SC2046 # full_csv names one file per round, each its own argument
  target_line "bootstrapper / floor at 1 MiB" "$(ratio_stats bootstrapper noop+setup+copy $(full_csv 1))" 1.3 at-most
  # shellcheck disable=SC2046 # full_csv names one file per round, each its own argument
  target_line "bootstrapper / floor at 36 MiB" "$(ratio_stats bootstrapper noop+setup+copy $(full_csv 36))" 1.15 at-most
  # shellcheck disable=SC2046 # full_csv names one file per round, each its own argument
  target_line "bootstrapper / floor at 256 MiB" "$(ratio_stats bootstrapper noop+setup+copy $(full_csv 256))" 1.5 at-most
  # shellcheck disable=SC2046 # full_csv names one file per round, each its own argument
  target_line "NSIS / bootstrapper at 36 MiB" "$(ratio_stats nsis bootstrapper $(full_csv 36))" 2 at-least
  echo
  echo "A target is met or missed by the median; \"noise\" says whether the rounds' spread agrees. Where a"
  echo "ratio to the floor is missed, the tables under \"Where a run's time goes\" show which part of"
  echo "the job holds the time over the floor."
  echo
  echo "## Whole runs"
  echo
  echo "Times in ms, median (p25-p75); the ratios are per-round, as above."
  echo
  echo "| archive | bootstrapper | NSIS | (a) do-nothing | (b) setup | (c) copy and delete | floor | bootstrapper / floor | NSIS / bootstrapper | (d) mapped write, native | (e) the same under Wine |"
  echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  : >"$plot_data"
  for size in $sizes $([ "$with_limit" = 1 ] && echo "$limit_size"); do
    if [ "$size" = "$limit_size" ]; then files=("$work"/csv/limit-*.csv); label="2^30 B"; else
      read -r -a files <<<"$(full_csv "$size")"
      label="$size MiB"
    fi
    boot=$(stats bootstrapper "${files[@]}")
    nsis=$(stats nsis "${files[@]}")
    noop=$(stats noop "${files[@]}")
    setup=$(stats setup "${files[@]}")
    copy=$(stats copy "${files[@]}")
    for file in "${files[@]}"; do
      awk -F, '{ t[$1] = $2 } END { printf "%.1f\n", (t["noop"] + t["setup"] + t["copy"]) * 1000 }' "$file"
    done | quartiles >"$work/floor-$size.txt"
    floor=$(cat "$work/floor-$size.txt")
    mapped=-
    wmapped=-
    if [ "$size" != "$limit_size" ]; then
      mapped=$(cell "$(stats mapped "${files[@]}")")
      wmapped=$(cell "$(stats wmapped "${files[@]}")")
    fi
    echo "| $label | $(cell "$boot") | $(cell "$nsis") | $(cell "$noop") | $(cell "$setup") | $(cell "$copy") | $(cell "$floor") | $(cell "$(ratio_stats bootstrapper noop+setup+copy "${files[@]}")") | $(cell "$(ratio_stats nsis bootstrapper "${files[@]}")") | $mapped | $wmapped |"
    echo "$size ${boot%% *} ${nsis%% *} ${floor%% *}" >>"$plot_data"
  done
  if [ "$with_limit" = 1 ]; then
    echo
    echo "## The payload limit: a 2^30-byte archive"
    echo
    echo "The last row above: $limit_rounds rounds (no warm-up round; the checks ran first). The bootstrapper"
    echo "image was built by scripts/release.sh (a fresh release build tree, cabinet route, the image"
    echo "inspector's checks) in $limit_release_s s: $limit_image_bytes bytes. makensis built the NSIS installer"
    echo "in $limit_peer_s s: $limit_peer_bytes bytes. Peak memory is in the memory table below (one run each)."
  fi
  echo
  echo "## Where a run's time goes"
  echo
  echo "Medians in ms of the stages of the measuring image (the same code with counter marks at the"
  echo "stage boundaries, timed in the same rounds); \"outside\" is the measuring image's whole run less"
  echo "the stages' sum: the process's start and end under Wine."
  echo
  header="| stage |"
  rule="|---|"
  for size in $sizes; do
    header="$header $size MiB |"
    rule="$rule---:|"
  done
  echo "$header"
  echo "$rule"
  for stage in $stages; do
    line="| $stage |"
    for size in $sizes; do line="$line $(median_of_stage "$stage" "$work/stages-${size}m.txt") |"; done
    echo "$line"
  done
  line="| outside |"
  for size in $sizes; do
    sum=0
    for stage in $stages; do
      sum=$(echo "$sum $(median_of_stage "$stage" "$work/stages-${size}m.txt")" | awk '{ print $1 + $2 }')
    done
    # shellcheck disable=SC2046 # full_csv names one file per round, each its own argument
    boot=$(stats timed $(full_csv "$size"))
    line="$line $(echo "${boot%% *} $sum" | awk '{ printf "%.1f", $1 - $2 }') |"
  done
  echo "$line"
  echo
  echo "The same medians set against the floor's terms (ms): what the bootstrapper spends on each part"
  echo "of the job, less what the floor spends on it. The rows add up to the measuring image's run less"
  echo "the floor; medians do not add exactly, and the measuring image's whole run (median"
  # shellcheck disable=SC2046 # full_csv names one file per round, each its own argument
  echo "$(for size in $sizes; do printf '%s ms at %s MiB, ' "$(stats timed $(full_csv "$size") | cut -d' ' -f1)" "$size"; done | sed 's/, $//')) is"
  echo "close to but not the normal image's."
  echo
  echo "| part of the job | bootstrapper's stages | floor's term | 1 MiB | 36 MiB | 256 MiB |"
  echo "|---|---|---|---:|---:|---:|"
  part_line() {
    local text=$1 stage_list=$2 term=$3 line size s sum floor_ms
    line="| $text | ${stage_list//+/ + } | $term |"
    for size in $sizes; do
      sum=0
      for s in ${stage_list//+/ }; do
        if [ "$s" = outside ]; then
          local all=0 t
          for t in $stages; do all=$(echo "$all $(median_of_stage "$t" "$work/stages-${size}m.txt")" | awk '{ print $1 + $2 }'); done
          # shellcheck disable=SC2046 # full_csv names one file per round, each its own argument
          boot=$(stats timed $(full_csv "$size"))
          sum=$(echo "$sum ${boot%% *} $all" | awk '{ print $1 + $2 - $3 }')
        else
          sum=$(echo "$sum $(median_of_stage "$s" "$work/stages-${size}m.txt")" | awk '{ print $1 + $2 }')
        fi
      done
      # shellcheck disable=SC2046 # full_csv names one file per round, each its own argument
      case $term in
        "(a)") floor_ms=$(stats noop $(full_csv "$size")) ;;
        "(b)") floor_ms=$(stats setup $(full_csv "$size")) ;;
        "(c)") floor_ms=$(stats copy $(full_csv "$size")) ;;
        *) floor_ms=0 ;;
      esac
      line="$line $(echo "$sum ${floor_ms%% *}" | awk '{ printf "%+.1f", $1 - $2 }') |"
    done
    echo "$line"
  }
  part_line "start and end of the process" outside "(a)"
  part_line "system libraries, command line" command_line "-"
  part_line "leftovers, work directory, tag" leftover_removal+work_directory+registry_tag+working_set_release "-"
  part_line "the files: write, expand, delete" resource_writing+cabinet_expansion+discard "(c)"
  part_line "the setup program's run" setup_run "(b)"
  echo
  echo "The file work beside what writing from the image cannot avoid: the measuring image's stages"
  echo "and the parts that (d) and (e) timed themselves (medians in ms; (d) and (e) write and delete"
  echo "the archive only, the bootstrapper's writing also takes the cabinet and its discard setup.exe)."
  echo
  echo "| part of the file work | 1 MiB | 36 MiB | 256 MiB |"
  echo "|---|---:|---:|---:|"
  term_line() {
    local text=$1 part=$2 file=$3 line size
    line="| $text |"
    for size in $sizes; do line="$line $(median_of_stage "$part" "$work/$file-${size}m.txt") |"; done
    echo "$line"
  }
  term_line "bootstrapper: resource_writing (the archive and the cabinet, from the image)" resource_writing stages
  term_line "(d) native: the archive written from a mapping" write mapped
  term_line "(e) 32-bit image under Wine: the archive written from a mapping" write wmapped
  term_line "bootstrapper: discard (the archive, setup.exe, the directory)" discard stages
  term_line "(d) native: the archive and the directory deleted" delete mapped
  term_line "(e) 32-bit image under Wine: the archive and the directory deleted" delete wmapped
  echo
  echo "## Order within a round"
  echo
  echo "Each command's time by the command run just before it in the same round, in ms (the first"
  echo "of a size's commands follows the previous size's and is left out). Where the same command's"
  echo "medians differ by more than the differences claimed above, the order matters as much as the"
  echo "contender; rotating and reversing the order gives every contender each predecessor in turn."
  echo
  echo "| archive | command | after | median (p25-p75) | rounds |"
  echo "|---:|---|---|---:|---:|"
  for size in 36 256; do
    # shellcheck disable=SC2046
    awk -F, 'FNR == 1 { previous = ""; next } { if (previous != "") print $1 "|" previous "|" $2 * 1000; previous = $1 }' \
      $(full_csv "$size") >"$work/order-$size.txt"
    cut -d'|' -f1,2 "$work/order-$size.txt" | sort -u | while IFS='|' read -r command previous; do
      values=$(awk -F'|' -v c="$command" -v p="$previous" '$1 == c && $2 == p { print $3 }' "$work/order-$size.txt")
      echo "| $size MiB | $command | $previous | $(cell "$(echo "$values" | quartiles)") | $(echo "$values" | wc -l) |"
    done
  done
  echo
  echo "## Leftover removal"
  echo
  echo "A \"--cleanup\" run, whose only work is the leftover removal, with leftover work directories of"
  echo "three small files each in the temporary directory; medians of $leftover_rounds rounds."
  echo
  echo "| leftovers | run (ms) | per directory (ms) |"
  echo "|---:|---:|---:|"
  base=$(stats leftovers_0 "$work"/csv/leftovers-*.csv)
  for count in $leftover_counts; do
    run_ms=$(stats "leftovers_$count" "$work"/csv/leftovers-*.csv)
    per=$(echo "${run_ms%% *} ${base%% *} $count" | awk '{ if ($3 == 0) print "-"; else printf "%.3f", ($1 - $2) / $3 }')
    echo "| $count | $(cell "$run_ms") | $per |"
  done
  echo
  echo "## Memory"
  echo
  echo "Peak resident memory of the Windows process: under Wine it is one Linux process (the wine"
  echo "loader that became the image), and its max RSS is the kernel's high-water mark as wait4"
  echo "reports it to GNU time: private pages, and the shared pages of Wine's libraries and of the"
  echo "image that it touched. The setup program, a process of its own, is not included. Private"
  echo "(RssAnon) and file-backed (RssFile) peaks are sampled from /proc while it runs: lower bounds."
  echo "\"payload\" is the bytes the bootstrapper writes from its image (archive and cabinet). MiB,"
  echo "medians of $memory_runs runs (2^30 bytes: one run)."
  echo
  echo "| image | max RSS | private peak | file-backed peak | payload | max RSS - do-nothing - payload |"
  echo "|---|---:|---:|---:|---:|---:|"
  noop_rss=$(memory_median noop 1)
  memory_row() {
    local label=$1 name=$2 payload=$3 rss extra
    rss=$(memory_median "$label" 1)
    awk '$4 == 1 { found = 1 } END { exit !found }' "$work/memory-$label.txt" && name="$name (second process)"
    extra=-
    [ "$payload" != - ] && extra=$(echo "$rss $noop_rss $payload" | awk '{ printf "%.1f", $1 - $2 - $3 }')
    echo "| $name | $rss | $(memory_median "$label" 2) | $(memory_median "$label" 3) | $payload | $extra |"
  }
  memory_row noop "do-nothing image" 0
  memory_row cleanup "bootstrapper --cleanup" 0
  for size in $memory_sizes; do
    label="$size MiB"
    [ "$size" = "$limit_size" ] && label="2^30 B"
    memory_row "bootstrapper-$size" "bootstrapper $label" "$(echo "$size $cabinet_bytes" | awk '{ printf "%.1f", $1 + $2 / 1048576 }')"
    memory_row "nsis-$size" "NSIS $label" -
  done
  if cat "$work"/memory-*.txt | awk '$4 == 1 { found = 1 } END { exit !found }'; then
    echo
    echo "(second process): the first Linux process that wine started did not run the image itself:"
    echo "Wine started the Windows process anew in a detached grandchild (seen with strace: the"
    echo "first process forks, and the payload is written by the grandchild) and only waited for it;"
    echo "that row's figures are the grandchild's, its max RSS the VmHWM last sampled from /proc"
    echo "before it ended, a lower bound. Its time in the table above includes the extra start."
  fi
  echo
  image_bytes=$(wc -c <"$bin/bench_bootstrapper_1m.exe")
  without=$((image_bytes - 1048576 - cabinet_bytes))
  echo "Image without its payload: $without bytes (bench_bootstrapper_1m.exe, $image_bytes bytes, less"
  echo "the archive and the cabinet; the rest is code, headers, version record, icon, manifest and"
  echo "page alignment of the sections). NSIS installer with the 1 MiB archive: $(wc -c <"$(peer 1)") bytes."
} >"$results"

gnuplot <<EOF
set terminal pngcairo size 800,500 noenhanced
set output "$root/bench/results.png"
set title "Whole run under Wine against archive size (medians)"
set xlabel "archive size (MiB)"
set ylabel "wall time (ms)"
set logscale xy
set xrange [0.7:1500]
set key left top
set grid
plot "$plot_data" using 1:2 with linespoints title "bootstrapper", \
     "$plot_data" using 1:3 with linespoints title "NSIS silent installer", \
     "$plot_data" using 1:4 with linespoints title "floor (a + b + c)"
EOF
cat "$results"
