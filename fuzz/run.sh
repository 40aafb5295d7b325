#!/bin/sh
# Builds the fuzz harnesses natively with clang (libFuzzer, address and
# undefined-behaviour sanitizers, 16-bit wide characters as on Windows) and
# runs each one for a bounded time:
#   fuzz/run.sh [seconds per harness, default 60]
# FUZZ_HARNESSES names the harnesses to run (default: all three).
# The committed seed corpus in fuzz/corpus/<harness>/ is copied into the build
# directory ($FUZZ_BUILD_DIR, default build-fuzz/), which gathers what the runs
# find; the committed seeds stay as they are. A finding (crash, failed model
# check, leak, time-out) is written there as crash-*/timeout-* and fails the
# script. With $CABINET_TESTS set to a built cabinet_tests.exe, the malformed
# cabinet run is repeated under Wine with $CABINET_MUTANTS mutants.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
# The compiler and its fuzzing runtime, both of the release's own LLVM.
sh "$root/scripts/install-deps.sh" libclang-rt-dev
mkdir -p "$build"

flags="-std=c++17 -g -O1 -fshort-wchar -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all"
flags="$flags -Wall -Wextra -Wshadow -Wconversion -Werror -I$root"
build_harness() {
  name=$1
  shift
  # shellcheck disable=SC2086
  clang++ $flags "$root/fuzz/${name}_fuzz.cpp" "$@" -o "$build/${name}_fuzz"
}
build_harness bounded_string "$root/text/bounded_string.cpp"
build_harness argument_tail "$root/setup/argument_tail.cpp" "$root/text/bounded_string.cpp"
# The image inspector's readers: a program of the build machine, so built
# without -fshort-wchar (its library calls take the platform's wchar_t) and
# against libcrypto, which reads its signatures.
inspector_flags=$(echo "$flags" | sed 's/ -fshort-wchar//')
inspector=$root/tools/image_inspector
# shellcheck disable=SC2086
clang++ $inspector_flags -Wno-conversion -Wno-sign-conversion "$root/fuzz/image_inspector_fuzz.cpp" \
  "$inspector/pe_image.cpp" "$inspector/cabinet_header.cpp" "$inspector/setup_program.cpp" \
  "$inspector/authenticode.cpp" "$inspector/signature_trust.cpp" "$inspector/signing_policy.cpp" \
  "$inspector/countersignature.cpp" -lcrypto -o "$build/image_inspector_fuzz"
# Its seeds are made, not committed: a small signed image, a cabinet, signatures.
[ -s "$build/corpus/image_inspector/signed-image" ] || sh "$root/fuzz/inspector_seeds.sh" "$build/corpus/image_inspector"

failed=""
for name in ${FUZZ_HARNESSES:-bounded_string argument_tail image_inspector}; do
  corpus=$build/corpus/$name
  mkdir -p "$corpus"
  [ ! -d "$root/fuzz/corpus/$name" ] || cp "$root/fuzz/corpus/$name/"* "$corpus/"
  log=$build/$name.log
  status=0
  max_len=8192
  [ "$name" != image_inspector ] || max_len=16384
  (cd "$build" && "./${name}_fuzz" -max_total_time="$seconds" -timeout=10 -max_len="$max_len" \
    -artifact_prefix="$build/$name-" "$corpus" >"$log" 2>&1) || status=$?
  runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$log")
  if [ "$status" -eq 0 ]; then
    echo "$name: ${runs:-?} executions in ${seconds} s, nothing found"
  else
    echo "$name: FINDING (exit $status), see $log" >&2
    grep -E 'check failed|ERROR|SUMMARY' "$log" | head -5 >&2
    failed="$failed $name"
  fi
done

if [ -n "$CABINET_TESTS" ]; then
  CABINET_MUTANTS=${CABINET_MUTANTS:-20000} WINEDEBUG=-all "$root/cmake/wine-run.sh" "$CABINET_TESTS" \
    --gtest_filter='MalformedCabinets.*' || failed="$failed malformed_cabinets"
fi

[ -z "$failed" ] || { echo "Findings in:$failed" >&2; exit 1; }
