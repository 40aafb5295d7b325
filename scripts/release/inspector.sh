# Sourced by scripts/release.sh: the image inspector for --verify, built once
# per version of its sources and kept in a cache, or given with --inspector
# FILE (a copy of build/bin/image_inspector, which needs only the C library:
# it can be taken to a machine without the sources or the compilers).

inspector_cache() { echo "${BOOTSTRAPPER_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kolvex-bootstrapper}"; }

# The name of the inspector for the sources at hand, empty without them.
inspector_name() {
  [ -d "$root/tools/image_inspector" ] || return 0
  hash=$(cat "$root"/tools/image_inspector/*.cpp "$root"/tools/image_inspector/*.h "$root/tools/build_host_tools.sh" |
    sha256sum | cut -c1-16)
  echo "image_inspector-$hash"
}

# Keeps BINARY in the cache (renamed into place whole), when it can.
cache_inspector() {
  name=$(inspector_name)
  [ -n "$name" ] || return 0
  cache=$(inspector_cache)
  [ -x "$cache/$name" ] && return 0
  mkdir -p "$cache" 2>/dev/null || return 0
  copy=$(mktemp "$cache/.$name.XXXXXX" 2>/dev/null) || return 0
  if cp "$1" "$copy" && chmod 755 "$copy" && mv -f "$copy" "$cache/$name"; then return 0; fi
  rm -f "$copy"
}

# Prints the inspector to use: GIVEN, else the cached one, else one built
# now into the cache (into SCRATCH when the cache cannot be written).
find_inspector() {
  given=$1 scratch=$2
  if [ -n "$given" ]; then
    [ -f "$given" ] && [ -x "$given" ] || problem "--inspector: '$given' is not an executable file"
    echo "$given"
    return 0
  fi
  name=$(inspector_name)
  [ -n "$name" ] || problem "no image inspector: the sources are not beside this script; give --inspector FILE" \
    "(a copy of build/bin/image_inspector)"
  cache=$(inspector_cache)
  if [ -x "$cache/$name" ]; then
    echo "$cache/$name"
    return 0
  fi
  sh "$root/tools/build_host_tools.sh" "$scratch/tools" >"$scratch/tools.log" 2>&1 ||
    problem "the image inspector did not build (scripts/install-deps.sh installs what it needs): $(grep -m1 'error' "$scratch/tools.log")"
  cache_inspector "$scratch/tools/image_inspector"
  if [ -x "$cache/$name" ]; then echo "$cache/$name"; else echo "$scratch/tools/image_inspector"; fi
}
