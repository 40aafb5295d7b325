#!/bin/sh
# The engineering gates: one format, clang-tidy, cppcheck and shellcheck
# without a finding, no include against the layer table, and the image and
# tests built with clang, the tests passing under Wine. Runs every gate named
# (all six by default) and fails when any failed.
#   scripts/check.sh [format] [tidy] [cppcheck] [shellcheck] [layers] [clang]
# The clang build tree is $CLANG_BUILD_DIR (default: build-clang/); its
# compile commands are also what clang-tidy reads.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
clang_build=${CLANG_BUILD_DIR:-$root/build-clang}
jobs=$(nproc)
cd "$root"

# The layer table of docs/developing.md ("Layers"), one line per folder: the
# folder, a tab, its floor as a number (ground 0, top one above the highest
# numbered floor, anything else "?"), a tab, and the folders it may use (none
# for "nothing of ours").
layer_table() {
  awk -F'|' '
    /^## / { in_layers = ($0 == "## Layers") }
    in_layers && $3 ~ /^ *`[a-z_]+\/` *$/ {
      folder = $3; gsub(/[ `\/]/, "", folder)
      floor = $2; gsub(/ /, "", floor)
      uses = $5; gsub(/[`\/]/, "", uses); gsub(/,/, " ", uses)
      if (uses ~ /nothing of ours/) uses = ""
      gsub(/  +/, " ", uses); sub(/^ /, "", uses); sub(/ $/, "", uses)
      rows++; folders[rows] = folder; floors[rows] = floor; used[rows] = uses
      if (floor ~ /^[0-9]+$/ && floor + 0 > highest) highest = floor + 0
    }
    END {
      for (row = 1; row <= rows; row++) {
        floor = floors[row]
        if (floor == "ground") floor = 0
        else if (floor == "top") floor = highest + 1
        else if (floor !~ /^[0-9]+$/) floor = "?"
        print folders[row] "\t" floor "\t" used[row]
      }
    }' "$root/docs/developing.md"
}

# The product's code: the folders of the layer table.
product_folders=$(layer_table | cut -f 1 | tr '\n' ' ')
# shellcheck disable=SC2086
product_sources() { find $product_folders -name '*.cpp' | sort; }
# Every C++ source of ours: the product, its tests, our tools, the fuzz
# harnesses and the benchmark.
# shellcheck disable=SC2086
all_sources() { find $product_folders tests tools fuzz bench \( -name '*.cpp' -o -name '*.h' \) | sort; }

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
  # Our folders only (build trees hold scripts of others); no git needed.
  find scripts cmake tests bench fuzz tools -name '*.sh' -type f | sort | while IFS= read -r script; do
    head -n 1 "$script" | grep -q '^#!' && printf '%s\n' "$script"
  done | xargs shellcheck --external-sources --source-path=SCRIPTDIR --severity=warning
}

# The folders stand on floors and a folder uses only folders below its own:
# every row of the layer table names only folders of the table on lower
# floors, and every #include "folder/..." in a product folder names the
# folder itself or one its row lets it use, on a lower floor; and the folders
# the top-level CMakeLists.txt builds are the table's, ground floor first.
layer_offences() {
  table=$(layer_table)
  if [ -z "$table" ]; then
    echo "docs/developing.md: no layer table under \"## Layers\""
    return
  fi
  built=$(sed -n 's/^set(PRODUCT_FOLDERS \(.*\))$/\1/p' CMakeLists.txt | tr ' ' '\n' | sort)
  listed=$(printf '%s\n' "$table" | cut -f 1 | sort)
  if [ "$built" != "$listed" ]; then
    echo "CMakeLists.txt: PRODUCT_FOLDERS ($(echo "$built" | paste -sd ' ' -)) is not the layer table's folders ($(echo "$listed" | paste -sd ' ' -))"
  fi
  tab=$(printf '\t')
  floor_of() { printf '%s\n' "$table" | awk -F'\t' -v folder="$1" '$1 == folder { print $2 }'; }
  # PRODUCT_FOLDERS, in its own order, goes up the floors.
  below=0
  for folder in $(sed -n 's/^set(PRODUCT_FOLDERS \(.*\))$/\1/p' CMakeLists.txt); do
    floor=$(floor_of "$folder")
    case "$floor" in "" | "?") continue ;; esac
    if [ "$floor" -lt "$below" ]; then
      echo "CMakeLists.txt: PRODUCT_FOLDERS names $folder/ (floor $floor) after a folder of floor $below: ground floor first"
    else
      below=$floor
    fi
  done
  printf '%s\n' "$table" | while IFS=$tab read -r folder floor uses; do
    if [ "$floor" = "?" ]; then
      echo "docs/developing.md: the layer table's floor of $folder/ is neither a number, \"ground\" nor \"top\""
      continue
    fi
    for used in $uses; do
      used_floor=$(floor_of "$used")
      if [ -z "$used_floor" ]; then
        echo "docs/developing.md: the layer table lets $folder/ use $used/, which is not a folder of the table"
      elif [ "$used_floor" != "?" ] && [ "$used_floor" -ge "$floor" ]; then
        echo "docs/developing.md: the layer table lets $folder/ (floor $floor) use $used/ (floor $used_floor), which is not below it"
      fi
    done
    find "$folder" \( -name '*.cpp' -o -name '*.h' \) | sort | while IFS= read -r file; do
      grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"/]*/' "$file" | while IFS= read -r hit; do
        used=$(printf '%s\n' "$hit" | sed 's/^[^"]*"\([^"/]*\)\/.*/\1/')
        [ "$used" = "$folder" ] && continue
        used_floor=$(floor_of "$used")
        if [ -n "$used_floor" ] && [ "$used_floor" != "?" ] && [ "$used_floor" -ge "$floor" ]; then
          echo "$file:${hit%%:*}: includes \"$used/...\" (floor $used_floor), which is not below $folder/ (floor $floor)"
          continue
        fi
        case " $uses " in *" $used "*) continue ;; esac
        echo "$file:${hit%%:*}: includes \"$used/...\", which the layer table (docs/developing.md) does not let $folder/ use"
      done
    done
  done
}

# Each fact of the payload format and of the run's names has one home, which
# the other places include or ask (the inspector's --limits): a spelling of
# one elsewhere in the product, the inspector, the build's CMake files or the
# release tool is an offence, one line for each. Comments may name a fact and
# are left out; so are the tests, which spell the facts to check them.
# fact NAME HOME PATTERN (an extended regular expression).
facts() {
  cat <<'FACTS'
the payload size limit (2^30)	payload/payload_format.h	0x40000000|1073741824|(^|[^0-9])1 *<< *30([^0-9]|$)|2 *\*\* *30
the payload resource types	payload/payload_format.h	"(B7|BL|BN)["|]
the work directory prefix "KV_"	workdir/work_directory.h	"KV_
the vendor's registry key	registry/client_state.h	Software\\\\+Ostrel
FACTS
}

# A file's lines without their comments, each led by its number.
code_lines() {
  case "$1" in
    *.cpp | *.h) sed 's://.*$::' "$1" ;;
    *) sed 's/#.*$//' "$1" ;;
  esac | grep -n ''
}

home_offences() {
  tab=$(printf '\t')
  # shellcheck disable=SC2086
  files=$({
    find $product_folders tools/image_inspector \( -name '*.cpp' -o -name '*.h' \)
    find cmake resources bench \( -name '*.cmake' -o -name CMakeLists.txt \)
    find scripts/release -name '*.py'
  } | sort)
  facts | while IFS=$tab read -r fact home pattern; do
    for file in $files; do
      [ "$file" = "$home" ] && continue
      # The section flag IMAGE_SCN_MEM_READ has the limit's value by chance.
      code_lines "$file" | grep -E -- "$pattern" | grep -v 'SECTION_MEM_READ' | while IFS= read -r hit; do
        echo "$file:${hit%%:*}: spells $fact, whose home is $home"
      done
    done
  done
}

gate_layers() {
  offences=$(layer_offences; home_offences)
  [ -z "$offences" ] && return 0
  printf '%s\n' "$offences"
  return 1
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

[ $# -gt 0 ] || set -- format tidy cppcheck shellcheck layers clang
failed=""
for gate in "$@"; do
  case "$gate" in
    format | tidy | cppcheck | shellcheck | layers | clang) ;;
    *) echo "usage: scripts/check.sh [format] [tidy] [cppcheck] [shellcheck] [layers] [clang]" >&2; exit 2 ;;
  esac
  echo "== gate: $gate"
  if "gate_$gate"; then echo "== gate $gate: passed"; else echo "== gate $gate: FAILED"; failed="$failed $gate"; fi
done
if [ -n "$failed" ]; then
  echo "Failed gates:$failed" >&2
  exit 1
fi
echo "All gates passed: $*"
