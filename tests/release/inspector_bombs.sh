#!/bin/sh
# inspector_bombs.sh INSPECTOR SCRATCH: images that cost an unbounded
# inspector far more than their size (made by inspector_bombs.py), each
# inspected with its data segment held to 256 MiB (prlimit --data: the heap and
# every private writable mapping, which is all the memory the inspector
# allocates; the read-only mapping of a cabinet's last file is page cache):
# each one is refused with its cause in the text and the JSON report, or
# passes within that bound. A file too large for the bound says so.
inspector=$1 scratch=$2
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
rm -rf "$scratch" && mkdir -p "$scratch" || fail "scratch"
trap 'rm -rf "$scratch"' EXIT
limit=$((256 * 1024 * 1024))
zeros=$(head -c 268435456 /dev/zero | sha256sum | cut -c1-64)
# name | generator arguments | exit code | text in the output (and the JSON when it is a refusal)
while IFS='|' read -r name arguments code text; do
  [ -n "$name" ] || continue
  # shellcheck disable=SC2086
  python3 "$here/inspector_bombs.py" $arguments "$scratch/$name.exe" || fail "$name: the generator"
  output=$(prlimit --data=$limit "$inspector" --json "$scratch/$name.json" "$scratch/$name.exe" 2>&1)
  status=$?
  echo "$name: $(wc -c <"$scratch/$name.exe") bytes, exit $status"
  printf '%s\n' "$output" | grep -E '^error: |expands to' | sed 's/^/  /'
  [ "$status" -eq "$code" ] || fail "$name: exit $status, expected $code"
  printf '%s\n' "$output" | grep -qF -- "$text" || fail "$name: no '$text' in the output"
  case $text in
    *sha256*) ;;
    *) grep -qF -- "$text" "$scratch/$name.json" || fail "$name: no '$text' in the JSON report" ;;
  esac
  rm -f "$scratch/$name.exe" "$scratch/$name.json"
done <<TABLE
resources_100|resources 100|2|the resource directories hold more than the 1024 entries in all that the inspector reads
resources_300|resources 300|2|a resource directory holds 300 entries, over the limit of 256 in one directory
long_name|long-name 300|2|a resource name of type B7 has 300 characters, over the limit of 256
overlapping_resources|overlap 4 600|2|the payload resources claim 38400 bytes in all, more than the image's
imports|imports 300|2|the import table names more than the 256 libraries the inspector reads
cabinet_16_over_one_folder|cabinet 16 8192|1|expanding the cabinet decodes 4294967296 bytes, over the limit of 1073741824
cabinet_257_files|cabinet 257 1|1|the cabinet holds 257 files, over the limit of 256
cabinet_2_over_one_folder|cabinet 2 8192|1|file "setup.exe": 268435456 bytes, folder 0, expands to 268435456 bytes, sha256 $zeros
TABLE
truncate -s 300M "$scratch/large.exe" || fail "truncate"
output=$(prlimit --data=$limit "$inspector" "$scratch/large.exe" 2>&1)
status=$?
echo "large: exit $status: $output"
[ "$status" -eq 2 ] && [ "$output" = "error: $scratch/large.exe: the inspector ran out of memory" ] ||
  fail "a file too large for the memory given is not refused with its cause"
echo "PASS"
