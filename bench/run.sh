#!/bin/sh
# The bootstrapper's benchmarks under Wine, with a warm wineserver:
# 1. whole runs against the floor (a do-nothing image's start, the setup
#    program's start on files in place, cp of the same bytes) for each archive
#    size, and the stages of a run from the measuring image;
# 2. the leftover removal of a "--cleanup" run, by number of leftovers;
# 3. peak resident memory, and the image's size without its payload.
# Writes bench/results.md and bench/results.png. Repetitions are interleaved:
# each round runs every command once, and the figures are medians over rounds.
#   BENCH_ROUNDS=15 BENCH_LEFTOVER_ROUNDS=7 BENCH_MEMORY_RUNS=5 bench/run.sh
# The build tree is $BENCH_BUILD_DIR (default: build-bench/), with its own
# Wine prefix; the incompressible payloads are generated there.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
rounds=${BENCH_ROUNDS:-15}
leftover_rounds=${BENCH_LEFTOVER_ROUNDS:-7}
memory_runs=${BENCH_MEMORY_RUNS:-5}
sizes="1 36 256"
leftover_counts="0 10 100 1000"

# What the benchmark needs beyond the build: hyperfine, gnuplot, GNU time.
sh "$root/scripts/install-deps.sh"
missing=""
for package in hyperfine gnuplot-nox time; do
  dpkg -s "$package" >/dev/null 2>&1 || missing="$missing $package"
done
if [ -n "$missing" ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "Missing packages:$missing; as root, run: apt-get install -y --no-install-recommends$missing" >&2
    exit 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-w64-mingw32.cmake" \
    -DBOOTSTRAPPER_BUILD_BENCH=ON -DBOOTSTRAPPER_BUILD_TESTS=OFF
fi
cmake --build "$build"
bin=$build/bin
data=$build/bench/data
work=$build/bench/run
rm -rf "$work"
mkdir -p "$work/csv" "$work/floor" "$work/copy"

# The prefix is made once; the first run also starts the persistent
# wineserver, so that no measured run pays for either.
export BOOTSTRAPPER_WINEPREFIX="$build/wineprefix"
"$root/cmake/wine-run.sh" "$bin/bench_noop.exe"
. "$root/cmake/wine-env.sh"
wine_use_prefix "$BOOTSTRAPPER_WINEPREFIX"
temp=$(winepath -u "$(wine cmd /c echo %TEMP% | tr -d '\r')")
temp=${temp%/}
mkdir -p "$temp"
rm -rf "$temp"/KV_* "$temp"/kolvex*

# The floor's files, in place as a bootstrapper leaves them: the setup
# program and the archive of each size.
cp "$bin/bench_setup.exe" "$work/floor/setup.exe"
for size in $sizes; do cp "$data/archive-${size}m.bin" "$work/floor/"; done
setup_command="wine $work/floor/setup.exe '--install-archive=$(winepath -w "$work/floor/archive-1m.bin")'"

# median NAME FILE...: the median of a command's times in ms over the CSVs.
median() {
  name=$1
  shift
  awk -F, -v name="$name" '$1 == name { print $2 * 1000 }' "$@" | sort -n |
    awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) printf "%.1f\n", v[(NR + 1) / 2];
         else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# median_of_stage STAGE FILE: the median of one stage's microseconds, in ms.
median_of_stage() {
  tr ' ' '\n' <"$2" | awk -F= -v stage="$1" '$1 == stage { print $2 / 1000 }' | sort -n |
    awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) printf "%.2f\n", v[(NR + 1) / 2];
         else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

echo "1. Whole runs and the floor: $rounds rounds"
# The copy goes after each command, as a bootstrapper's files go at the end of
# its run: no command starts with another's pages still in the page cache.
set -- -N --runs 1 --style none --cleanup "rm -rf $work/copy/files"
set -- "$@" -n noop --prepare true "wine $bin/bench_noop.exe"
set -- "$@" -n setup --prepare true "$setup_command"
for size in $sizes; do
  stages_unix=$work/stages-${size}m.txt
  : >"$stages_unix"
  set -- "$@" -n "copy_$size" --prepare "mkdir $work/copy/files" \
    "cp $work/floor/archive-${size}m.bin $work/floor/setup.exe $work/copy/files"
  set -- "$@" -n "bootstrapper_$size" --prepare true "wine $bin/bench_bootstrapper_${size}m.exe"
  set -- "$@" -n "timed_$size" --prepare true \
    "env 'BOOTSTRAPPER_STAGE_TIMES=$(winepath -w "$stages_unix")' wine $bin/bench_timed_${size}m.exe"
done
# Round 0 is a warm-up: it brings every image and file into the page cache
# and is not counted.
round=0
while [ "$round" -le "$rounds" ]; do
  hyperfine "$@" --export-csv "$work/csv/full-$round.csv" >/dev/null
  [ "$round" = 0 ] && rm "$work/csv/full-0.csv" && for size in $sizes; do : >"$work/stages-${size}m.txt"; done
  round=$((round + 1))
done
rm -rf "$work/copy/files"

echo "2. Leftover removal: $leftover_rounds rounds"
# A leftover is a work directory holding three files, as a run that
# was cut short leaves it.
for count in $leftover_counts; do
  template=$work/leftovers-$count
  mkdir -p "$template"
  i=0
  while [ "$i" -lt "$count" ]; do
    dir=$template/$(printf 'KV_%05X.tmp' "$i")
    mkdir "$dir"
    printf 'archive part\n' >"$dir/KOLVEX.PACKED.7Z"
    printf 'setup\n' >"$dir/setup.exe"
    printf 'cabinet\n' >"$dir/SETUP.EX_"
    i=$((i + 1))
  done
done
set -- -N --runs 1 --style none
for count in $leftover_counts; do
  set -- "$@" -n "leftovers_$count" --prepare "sh -c 'rm -rf $temp/KV_*; cp -r $work/leftovers-$count/. $temp/'" \
    "wine $bin/bench_bootstrapper_1m.exe --cleanup"
done
round=1
while [ "$round" -le "$leftover_rounds" ]; do
  hyperfine "$@" --export-csv "$work/csv/leftovers-$round.csv" >/dev/null
  round=$((round + 1))
done
if ls -d "$temp"/KV_* >/dev/null 2>&1; then
  echo "The cleanup runs left work directories in $temp" >&2
  exit 1
fi

echo "3. Memory: $memory_runs runs an image"
# peak_memory IMAGE: "max-RSS peak-RssAnon peak-RssFile" in KiB. The max RSS
# is the kernel's high-water mark of the one Linux process that the wine
# loader becomes (the Windows process), as wait4 reports it; the setup
# program is a process of its own and not counted. RssAnon and RssFile are
# sampled from /proc while the process runs, so their peaks are lower bounds.
peak_memory() {
  /usr/bin/time -f '%M' -o "$work/time.txt" wine "$@" &
  pid=$!
  anon=0
  file=0
  # The wine script and loader exec into the Windows process: its pid is
  # that of the time command's child.
  child=""
  while [ -z "$child" ] && kill -0 "$pid" 2>/dev/null; do
    child=$(cat "/proc/$pid/task/$pid/children" 2>/dev/null | awk '{ print $1 }')
  done
  while [ -n "$child" ] && [ -r "/proc/$child/status" ]; do
    state=""
    while read -r key value unit; do
      case $key in
        State:) state=$value ;;
        RssAnon:) [ "$value" -gt "$anon" ] && anon=$value ;;
        RssFile:) [ "$value" -gt "$file" ] && file=$value ;;
      esac
    done <"/proc/$child/status" 2>/dev/null || break
    [ "$state" = Z ] && break
  done
  wait "$pid"
  echo "$(cat "$work/time.txt") $anon $file"
}
# "cleanup": a "--cleanup" run of the bootstrapper, which loads its libraries
# but writes no payload.
memory_images="bench_noop cleanup"
for size in $sizes; do memory_images="$memory_images bench_bootstrapper_${size}m"; done
for image in $memory_images; do
  : >"$work/memory-$image.txt"
  run=1
  while [ "$run" -le "$memory_runs" ]; do
    if [ "$image" = cleanup ]; then
      peak_memory "$bin/bench_bootstrapper_1m.exe" --cleanup >>"$work/memory-$image.txt"
    else
      peak_memory "$bin/$image.exe" >>"$work/memory-$image.txt"
    fi
    run=$((run + 1))
  done
done
# memory_median IMAGE COLUMN: the median in MiB.
memory_median() {
  awk -v c="$2" '{ print $c / 1024 }' "$work/memory-$1.txt" | sort -n |
    awk '{ v[NR] = $1 } END { printf "%.1f\n", v[int((NR + 1) / 2)] }'
}

echo "Writing bench/results.md and bench/results.png"
results=$root/bench/results.md
plot_data=$work/plot.dat
cabinet_bytes=$(wc -c <"$data/SETUP.EX_")
setup_bytes=$(wc -c <"$bin/bench_setup.exe")
noop_ms=$(median noop "$work"/csv/full-*.csv)
setup_ms=$(median setup "$work"/csv/full-*.csv)
stages="leftover_removal command_line work_directory registry_tag resource_writing cabinet_expansion
  working_set_release setup_run discard"
{
  echo "# Benchmark results"
  echo
  echo "Generated by \`bench/run.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'): $(nproc) cores"
  echo "($(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')), $(free -g | awk '/^Mem:/ { print $2 }') GiB,"
  echo "Linux $(uname -r), $(wine --version), $(df -T "$build" | awk 'NR == 2 { print $2 }') file system."
  echo "Medians of $rounds interleaved rounds (leftovers: $leftover_rounds; memory: $memory_runs runs), under a"
  echo "warm wineserver. Payload: an incompressible archive of each size and a setup program of"
  echo "$setup_bytes bytes (incompressible padding) in an MSZIP cabinet of $cabinet_bytes bytes; the setup program"
  echo "exits at once."
  if grep -q -E 'page_reporting|deferred_init' /proc/cmdline; then
    echo
    echo "This machine's kernel reports freed pages to its host and initialises pages lazily"
    echo "($(grep -o -E '(page_reporting[^ ]*|deferred_init[^ ]*)' /proc/cmdline | tr '\n' ' ' | sed 's/ $//')): a command that"
    echo "fills new page cache right after another freed hundreds of MiB pays for it, so the"
    echo "256 MiB figures vary widely from round to round."
  fi
  echo
  echo "## Whole run against the floor"
  echo
  echo "Floor = (a) start of a do-nothing image + (b) start of the setup program on files in place +"
  echo "(c) cp of the archive and the setup program into a new directory. Times in ms."
  echo
  echo "| archive | bootstrapper | (a) do-nothing | (b) setup | (c) cp | floor | ratio | target |"
  echo "|---:|---:|---:|---:|---:|---:|---:|---|"
  : >"$plot_data"
  for size in $sizes; do
    boot=$(median "bootstrapper_$size" "$work"/csv/full-*.csv)
    copy=$(median "copy_$size" "$work"/csv/full-*.csv)
    floor=$(echo "$noop_ms $setup_ms $copy" | awk '{ printf "%.1f", $1 + $2 + $3 }')
    ratio=$(echo "$boot $floor" | awk '{ printf "%.3f", $1 / $2 }')
    case $size in
      36) target=$(echo "$ratio" | awk '{ print ($1 <= 1.10) ? "<= 1.10: met" : "<= 1.10: missed" }') ;;
      256) target=$(echo "$ratio" | awk '{ print ($1 <= 1.05) ? "<= 1.05: met" : "<= 1.05: missed" }') ;;
      *) target="" ;;
    esac
    echo "| $size MiB | $boot | $noop_ms | $setup_ms | $copy | $floor | $ratio | $target |"
    echo "$size $boot $floor $noop_ms $setup_ms $copy" >>"$plot_data"
  done
  echo
  echo "## Where a run's time goes"
  echo
  echo "Medians in ms of the stages of the measuring image (the same code with counter marks at the"
  echo "stage boundaries); \"outside\" is the whole run of the normal image less the stages' sum: the"
  echo "process's start and end under Wine."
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
    boot=$(median "bootstrapper_$size" "$work"/csv/full-*.csv)
    line="$line $(echo "$boot $sum" | awk '{ printf "%.1f", $1 - $2 }') |"
  done
  echo "$line"
  echo
  echo "## Leftover removal"
  echo
  echo "A \"--cleanup\" run, whose only work is the leftover removal, with leftover work directories of"
  echo "three small files each in the temporary directory."
  echo
  echo "| leftovers | run (ms) | per directory (ms) |"
  echo "|---:|---:|---:|"
  base=$(median leftovers_0 "$work"/csv/leftovers-*.csv)
  for count in $leftover_counts; do
    run_ms=$(median "leftovers_$count" "$work"/csv/leftovers-*.csv)
    per=$(echo "$run_ms $base $count" | awk '{ if ($3 == 0) print "-"; else printf "%.3f", ($1 - $2) / $3 }')
    echo "| $count | $run_ms | $per |"
  done
  echo
  echo "## Memory"
  echo
  echo "Peak resident memory of the Windows process: under Wine it is one Linux process (the wine"
  echo "loader that became the image), and its max RSS is the kernel's high-water mark as wait4"
  echo "reports it to GNU time: private pages, and the shared pages of Wine's libraries and of the"
  echo "image that it touched. The setup program, a process of its own, is not included. Private"
  echo "(RssAnon) and file-backed (RssFile) peaks are sampled from /proc while it runs: lower bounds."
  echo "\"payload\" is the bytes the run writes from its image (archive and cabinet). MiB, medians."
  echo
  echo "| image | max RSS | private peak | file-backed peak | payload | max RSS - do-nothing - payload |"
  echo "|---|---:|---:|---:|---:|---:|"
  noop_rss=$(memory_median bench_noop 1)
  for image in $memory_images; do
    case $image in
      bench_noop | cleanup) payload=0 ;;
      *)
        size=${image#bench_bootstrapper_}
        size=${size%m}
        payload=$(echo "$size $cabinet_bytes" | awk '{ printf "%.1f", $1 + $2 / 1048576 }')
        ;;
    esac
    rss=$(memory_median "$image" 1)
    extra=$(echo "$rss $noop_rss $payload" | awk '{ printf "%.1f", $1 - $2 - $3 }')
    name=$image
    [ "$image" = cleanup ] && name="bench_bootstrapper_1m --cleanup"
    echo "| $name | $rss | $(memory_median "$image" 2) | $(memory_median "$image" 3) | $payload | $extra |"
  done
  echo
  image_bytes=$(wc -c <"$bin/bench_bootstrapper_1m.exe")
  without=$((image_bytes - 1048576 - cabinet_bytes))
  echo "Image without its payload: $without bytes (bench_bootstrapper_1m.exe, $image_bytes bytes, less"
  echo "the archive and the cabinet; the rest is code, headers, version record, icon, manifest and"
  echo "page alignment of the sections)."
} >"$results"

gnuplot <<EOF
set terminal pngcairo size 800,500 noenhanced
set output "$root/bench/results.png"
set title "Bootstrapper run and floor under Wine (medians of $rounds rounds)"
set xlabel "archive size (MiB)"
set ylabel "wall time (ms)"
set key left top
set grid
plot "$plot_data" using 1:2 with linespoints title "bootstrapper", \
     "$plot_data" using 1:3 with linespoints title "floor (a + b + c)", \
     "$plot_data" using 1:6 with linespoints title "(c) cp of the same bytes"
EOF
cat "$results"
