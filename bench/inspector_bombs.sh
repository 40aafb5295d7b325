#!/bin/sh
# bench/inspector_bombs.sh INSPECTOR...: the peak resident memory and time of
# each image inspector given on the images that cost an unbounded one most
# (tests/release/inspector_bombs.py), one markdown row each. Every run is
# held to 6 GiB of address space and 150 s, so that an inspector without
# caps fails rather than takes the machine: such a run shows its exit (134:
# out of memory, 124: stopped) beside what it had reached. Needs GNU time
# (/usr/bin/time) and python3.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -gt 0 ] || { echo "usage: bench/inspector_bombs.sh INSPECTOR..." >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/inspector-bombs.XXXXXX")
trap 'rm -rf "$work"' EXIT
bombs="resources-100:resources 100
resources-300:resources 300
cabinet-16-over-256MiB:cabinet 16 8192
cabinet-2-over-256MiB:cabinet 2 8192"
echo "| inspector | image | bytes | exit | seconds | peak RSS (MiB) |"
echo "|---|---|---|---|---|---|"
for inspector in "$@"; do
  printf '%s\n' "$bombs" | while IFS=: read -r name arguments; do
    # shellcheck disable=SC2086
    python3 "$root/tests/release/inspector_bombs.py" $arguments "$work/$name.exe"
    status=0
    prlimit --as=$((6 << 30)) timeout 150 /usr/bin/time -f '%e %M' -o "$work/time" \
      "$inspector" --json "$work/report.json" "$work/$name.exe" >/dev/null 2>&1 || status=$?
    # GNU time puts a line on how the command ended before its own.
    read -r seconds kilobytes <<EOF_TIME
$(tail -n 1 "$work/time")
EOF_TIME
    echo "| $inspector | $name | $(wc -c <"$work/$name.exe") | $status | $seconds | $((kilobytes / 1024)) |"
    rm -f "$work/$name.exe" "$work/report.json"
  done
done
