# Sourced by scripts/release.sh: the build's messages as one line each, in
# the words of this script's options.

# Messages of the build name its settings; say them as this script's
# options, by the option table (the longest setting first, so that
# BOOTSTRAPPER_ARCHIVE_NAME is not taken for BOOTSTRAPPER_ARCHIVE).
as_options() {
  local name value setting kind help row rows=() rules=()
  mapfile -t rows < <(while IFS='^' read -r name value setting kind help; do
    [ -z "$setting" ] || printf '%d^%s^%s\n' "${#setting}" "$setting" "$name"
  done <<<"$release_option_table" | sort -t '^' -k1,1nr)
  rules=(-e 's/BOOTSTRAPPER_SETUP_ELEVATION=required/--setup-elevation required/g')
  for row in "${rows[@]}"; do
    row=${row#*^}
    rules+=(-e "s/${row%^*}/${row#*^}/g")
  done
  sed "${rules[@]}" "$@"
}

# The first CMake error of a configure log, as one line: its message
# without the "CMake Error at FILE:LINE" head and the call stack after it.
configure_refusal_line() {
  awk '
    /^CMake Error/ { if (found) exit; found = 1; text = ""; next }
    found && /^Call Stack|^-- |^See also/ { exit }
    found { sub(/^ +/, ""); if ($0 != "") text = text (text == "" ? "" : " ") $0 }
    END { print text }' "$1" | as_options
}

# The cause of a failed build, as one line: the inspector's rules that the
# linked image breaks, else the first compiler or linker error, else the
# failed step.
build_failure_line() {
  rules=$(grep -c '^error: ' "$1")
  if [ "$rules" -gt 0 ]; then
    echo "the linked image breaks $rules rule(s) and was deleted; the first: $(grep -m1 '^error: ' "$1" | sed 's/^error: //')"
  elif grep -q -E ': (fatal )?error: ' "$1"; then
    grep -m1 -E ': (fatal )?error: ' "$1"
  elif grep -q '^FAILED: ' "$1"; then
    echo "the step failed: $(grep -m1 '^FAILED: ' "$1" | sed 's/^FAILED: //' | cut -c1-200)"
  else
    tail -n 1 "$1"
  fi
}
