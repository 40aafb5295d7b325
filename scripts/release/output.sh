# Sourced by scripts/release.sh: where the image, its .sha256 and its report
# go, what may be replaced there, the checks of the output directory before
# any work (writable, room for the image, one release at a time), and the
# writing: under temporary names in the output directory first, renamed
# into place only when all are whole.

# Sets image, dir, sums and report from --out.
place_output() {
  local trimmed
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
}

# An existing file of an output's name is replaced only when it is this
# script's own earlier output; a symbolic link there, dangling or not, never.
check_output_names() {
  local file
  for file in "$image" "$sums" "$report"; do
    [ -e "$file" ] || [ -L "$file" ] || continue
    [ -f "$file" ] && [ ! -L "$file" ] && earlier_output && continue
    problem "--out: '$file' exists and is not an earlier output of release.sh (an image with its .sha256 and" \
      "report); it is left as it is: remove it yourself, or choose another --out"
  done
}
earlier_output() {
  local hash
  [ -f "$image" ] && [ -f "$sums" ] && [ -f "$report" ] || return 1
  [ ! -L "$image" ] && [ ! -L "$sums" ] && [ ! -L "$report" ] || return 1
  hash=$(sha256sum <"$image" | cut -d' ' -f1)
  [ "$(cat "$sums")" = "$hash  $(basename "$image")" ] && grep -qx "image sha256: $hash" "$report"
}

# What the image will take: the payload, the setup program, and a megabyte
# for the code, the resources, the report and the record.
expected_bytes() {
  local archive_bytes setup_bytes
  archive_bytes=$(stat -L -c %s "$archive_file" 2>/dev/null || echo 0)
  setup_bytes=$(stat -L -c %s "$setup_file" 2>/dev/null || echo 0)
  echo $((archive_bytes + setup_bytes + 1048576))
}

# Before the build: the directory made (and removed again if the release
# fails), locked for this release (fd 9: a second release into it is
# refused while this one runs), written into once, and its free space
# compared with the image's expected size. Temporary names of a release
# into it that was killed go now.
guard_output() {
  local probe error free needed stale
  [ ! -e "$dir" ] || [ -d "$dir" ] || problem "--out: '$dir' exists and is not a directory"
  make_directory "$dir"
  exec 9<"$dir" || problem "--out: cannot open the directory '$dir'"
  flock -n 9 || problem "--out: another release is writing into '$dir' now; one release at a time into one" \
    "directory: start this one when that one has ended, or choose another --out"
  probe=$(mktemp "$dir/.release-probe.XXXXXX" 2>&1) || problem "--out: cannot write into '$dir': $(reason_of <<<"$probe")"
  rm -f "$probe"
  free=$(df -B1 --output=avail "$dir" 2>/dev/null | tail -n 1 | tr -d ' ')
  needed=$(expected_bytes)
  if [ -n "$free" ] && [ "$free" -lt "$needed" ]; then
    problem "--out: '$dir' has $free bytes free, and the image with its record needs about $needed" \
      "(No space left on device)"
  fi
  check_output_names
  for stale in "$dir/.$(basename "$image")".?????? "$dir/.$(basename "$sums")".?????? \
    "$dir/.$(basename "$report")".??????; do
    [ -f "$stale" ] && [ ! -L "$stale" ] && rm -f "$stale"
  done
  return 0
}

# Makes DIR and its missing parents, remembering each one made.
make_directory() {
  local missing=() path=$1 error
  while [ ! -d "$path" ]; do
    missing+=("$path")
    path=$(dirname "$path")
  done
  error=$(mkdir -p "$1" 2>&1) || problem "--out: cannot make the directory '$1': $(reason_of <<<"$error")"
  # Deepest first, as remove_made takes them.
  made_dirs=("${missing[@]}" "${made_dirs[@]}")
}

# Sets temporary to a new temporary name beside FILE, remembered for removal.
temporary_beside() {
  temporary=$(mktemp "$(dirname "$1")/.$(basename "$1").XXXXXX" 2>&1) ||
    failed "cannot write into $(dirname "$1"): $(reason_of <<<"$temporary")"
  remember_file "$temporary"
}

# Renames each "temporary|final" pair into place. A signal in between is
# held until all are renamed; then all of them are removed again.
commit_outputs() {
  local pair error
  defer_signals
  for pair in "$@"; do
    remember_file "${pair#*|}"
    error=$(mv -f "${pair%%|*}" "${pair#*|}" 2>&1) ||
      { catch_signals; failed "cannot rename ${pair%%|*} to ${pair#*|}: $(reason_of <<<"$error")"; }
  done
  if [ -n "$pending_signal" ]; then
    # shellcheck disable=SC2086
    stopped $pending_signal
  fi
  # Done: what comes now may not undo it.
  trap '' INT TERM HUP PIPE
  made_files=() made_dirs=()
}
