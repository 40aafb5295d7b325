# Sourced by scripts/release.sh: where the image, its .sha256 and its report
# go, what may be replaced there, and their writing: under temporary names
# in the output directory first, renamed into place only when all are whole.

# Sets image, dir, sums and report from --out.
place_output() {
  case "$out" in
    *.exe | *.EXE) image=$(absolute "$out") ;;
    *)
      trimmed=$(printf '%s' "$out" | sed 's|//*$||')
      [ -n "$trimmed" ] || trimmed=/
      case "$out" in */) ;; *) [ -d "$out" ] || say "--out: '$out' does not end in .exe: the image goes into the new directory $trimmed/" ;; esac
      image=$(absolute "$trimmed")/bootstrapper.exe ;;
  esac
  image=$(printf '%s' "$image" | sed 's|^//*|/|')
  dir=$(dirname "$image")
  sums=$image.sha256
  report=${image%.*}.txt
  [ ! -e "$dir" ] || [ -d "$dir" ] || problem "--out: '$dir' exists and is not a directory"
  for file in "$image" "$sums" "$report"; do
    [ -e "$file" ] || [ -L "$file" ] || continue
    [ -f "$file" ] && [ ! -L "$file" ] && earlier_output && continue
    problem "--out: '$file' exists and is not an earlier output of release.sh (an image with its .sha256 and" \
      "report); it is left as it is: remove it yourself, or choose another --out"
  done
}
earlier_output() {
  [ -f "$image" ] && [ -f "$sums" ] && [ -f "$report" ] || return 1
  hash=$(sha256sum <"$image" | cut -d' ' -f1)
  [ "$(cat "$sums")" = "$hash  $(basename "$image")" ] && grep -qx "image sha256: $hash" "$report"
}

# Makes DIR and its missing parents, remembering each one made.
make_directory() {
  missing="" path=$1
  while [ ! -d "$path" ]; do
    missing="$missing
$path"
    path=$(dirname "$path")
  done
  mkdir -p "$1" || failed "--out: cannot make the directory '$1'"
  # Deepest first, as remove_made takes them.
  made_dirs="$(printf '%s\n' "$missing" | sed '/^$/d')
$made_dirs"
}

# Sets temporary to a new temporary name beside FILE, remembered for removal.
temporary_beside() {
  temporary=$(mktemp "$(dirname "$1")/.$(basename "$1").XXXXXX") || failed "cannot write into $(dirname "$1")"
  remember_file "$temporary"
}

# Renames each "temporary|final" pair into place. A signal in between is
# held until all are renamed; then all of them are removed again.
commit_outputs() {
  defer_signals
  for pair in "$@"; do
    remember_file "${pair#*|}"
    mv -f "${pair%%|*}" "${pair#*|}" || { catch_signals; failed "cannot rename ${pair%%|*} to ${pair#*|}"; }
  done
  if [ -n "$pending_signal" ]; then
    # shellcheck disable=SC2086
    stopped $pending_signal
  fi
  # Done: what comes now may not undo it.
  trap '' INT TERM HUP PIPE
  made_files="" made_dirs=""
}
