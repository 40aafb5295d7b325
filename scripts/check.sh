#!/bin/sh
# The engineering gates: one format, clang-tidy, cppcheck and shellcheck
# without a finding, and the image and tests built with clang, the tests passing under
# Wine. Runs every gate named (all five by default) and fails when any failed.
#   scripts/check.sh [format] [tidy] [cppcheck] [shellcheck] [clang]
# The clang build tree is $CLANG_BUILD_DIR (default: build-clang/); its
# compile commands are also what clang-tidy reads.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
clang_build=${CLANG_BUILD_DIR:-$root/build-clang}
jobs=$(nproc)
cd "$root"

# The product's code: every subsystem folder that exists.
product_folders=""
for folder in text options workdir cabinet registry setup payload bootstrap; do
  [ -d "$folder" ] && product_folders="$product_folders $folder"
done
# shellcheck disable=SC2086
product_sources() { find $product_folders -name '*.cpp' | sort; }
# Every C++ source of ours: the product, its tests and our tools.
# shellcheck disable=SC2086
all_sources() { find $product_folders tests tools fuzz \( -name '*.cpp' -o -name '*.h' \) | sort; }

configure_clang() {
  if [ ! -f "$clang_build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$clang_build" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-clang.cmake" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
  fi
}

gate_format() {
  all_sources | xargs clang-format --dry-run --Werror
}

gate_tidy() {
  configure_clang >/dev/null || return 1
  # The checks and the naming rules are in .clang-tidy.
  log=$(mktemp)
  status=0
  product_sources | xargs -P "$jobs" -n 1 clang-tidy -p "$clang_build" --quiet >"$log" 2>&1 || status=1
  grep -v ' generated\.$' "$log" || true
  rm -f "$log"
  return $status
}

gate_cppcheck() {
  # Not enabled: unusedFunction (a floor's functions serve the floors above
  # and the tests, which are not analysed here) and missingInclude (the
  # Windows headers are replaced by cppcheck's own windows library).
  # Suppressed: useStlAlgorithm, as the product links no C++ library.
  # cppcheck 2.11 and later (Debian 13) follow only so many branches of a
  # function unless told to follow all, as 2.10 (Debian 12) always does: told
  # where the option exists, so that both analyse alike.
  depth=""
  cppcheck --help 2>/dev/null | grep -q -- '--check-level=' && depth="--check-level=exhaustive"
  # shellcheck disable=SC2046,SC2086
  cppcheck --quiet --error-exitcode=1 --inline-suppr -j "$jobs" $depth --suppress=useStlAlgorithm \
    --enable=warning,style,performance,portability --inconclusive \
    --std=c++17 --language=c++ --platform=win32W --library=windows \
    -DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN -DNOMINMAX -D_WIN32_WINNT=0x0600 \
    -I "$root" --template='{file}:{line}: {severity} ({id}): {message}' \
    $(product_sources)
}

# Every shell script we ship and test with: each one that is run (it has
# its #! line), following what it sources (the sourced parts of release.sh
# are checked as release.sh runs them). Warnings and errors fail the gate;
# the style notes of the tool do not.
gate_shellcheck() {
  git -C "$root" ls-files '*.sh' | while IFS= read -r script; do
    head -n 1 "$script" | grep -q '^#!' && printf '%s\n' "$script"
  done | xargs shellcheck --external-sources --source-path=SCRIPTDIR --severity=warning
}

gate_clang() {
  configure_clang || return 1
  cmake --build "$clang_build" || return 1
  # The clang build tree has its own Wine prefixes, one for each lane; each
  # is made before the lane's tests.
  for lane in ${BOOTSTRAPPER_WINE_LANES:-win32 win64}; do
    echo "== clang lane $lane"
    (
      export BOOTSTRAPPER_WINE_LANE=$lane
      . "$root/cmake/wine-env.sh"
      wine_prepare "$(wine_lane_prefix "$clang_build")" || exit 1
      cd "$clang_build" && ctest --output-on-failure -j "$jobs" --timeout 600
    ) || return 1
  done
}

[ $# -gt 0 ] || set -- format tidy cppcheck shellcheck clang
failed=""
for gate in "$@"; do
  case "$gate" in
    format | tidy | cppcheck | shellcheck | clang) ;;
    *) echo "usage: scripts/check.sh [format] [tidy] [cppcheck] [shellcheck] [clang]" >&2; exit 2 ;;
  esac
  echo "== gate: $gate"
  if "gate_$gate"; then echo "== gate $gate: passed"; else echo "== gate $gate: FAILED"; failed="$failed $gate"; fi
done
if [ -n "$failed" ]; then
  echo "Failed gates:$failed" >&2
  exit 1
fi
echo "All gates passed: $*"
