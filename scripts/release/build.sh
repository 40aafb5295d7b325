# Sourced by scripts/release.sh: the stages of a release build, each one
# with a progress line: configure, build, signing, check, copying, and the
# renaming of the outputs into place.

log_named=no
# A failure that the log explains further: the log's path, then the cause.
# The log is kept, out of the build tree, beside it.
fail_with_log() {
  local kept
  log_named=yes
  if [ "$log_kept" != yes ] && kept=$(mktemp "${TMPDIR:-/tmp}/bootstrapper-release-log.XXXXXX" 2>/dev/null) &&
    mv -f "$log_file" "$kept" 2>/dev/null; then
    log_file=$kept
  fi
  echo "release.sh: the build's log is kept: $log_file" >&2
  finish "$1" "$2"
}
on_exit() {
  remove_made
  [ "$log_kept" = yes ] || [ "$log_named" = yes ] || [ -z "$log_file" ] || rm -f "$log_file"
}

configure_stage() {
  say "configuring the build (log: $log_file)"
  run_stage configure cmake -S "$root" -B "$build/tree" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-w64-mingw32.cmake" -DBOOTSTRAPPER_BUILD_TESTS=OFF \
    -DBOOTSTRAPPER_SIGN_AFTER_BUILD=ON "${settings[@]}" ||
    fail_with_log 2 "$(configure_refusal_line "$log_file"); nothing was built"
}

build_stage() {
  say "building the image"
  run_stage build cmake --build "$build/tree" --target bootstrapper ||
    fail_with_log 3 "the build failed: $(build_failure_line "$log_file" | as_options); no image was written"
}

signer="" stamp_time="" stamp_authority="" stamp_url="" signature_line=""
signing_stage() {
  local arguments=$build/tree/sign-arguments.txt status line
  [ -f "$arguments" ] || return 0
  say "signing the image"
  mapfile -t arguments <"$arguments"
  set -- "${arguments[@]}"
  feed_secret=no
  if [ -n "$secret" ]; then
    feed_secret=yes
    set -- "$@" --password-fd 0 --password-source "$secret_source"
  fi
  run_stage signing bash "$root/cmake/sign-image.sh" "$built" "$@"
  status=$?
  feed_secret=no
  # Each authority that did not answer, also when a later one did.
  grep '^timestamp authority .* did not answer' "$log_file" | while IFS= read -r line; do warn "$line"; done
  if [ "$status" -ne 0 ]; then
    line=$(grep '^signing failed: ' "$log_file" | tail -n 1 | sed 's/; the image was deleted: .*$//')
    fail_with_log 3 "$(printf '%s' "${line:-signing failed: $(tail -n 1 "$log_file")}" | as_options); no image was written"
  fi
  stamp_url=$(sed -n 's/^timestamp from //p' "$log_file" | tail -n 1)
  signature_line=$(sed -n 's/^signed and //p' "$log_file" | tail -n 1)
  signer=$(printf '%s' "$signature_line" | sed -n -e 's/.*, signer \(.*\); timestamp .*/\1/p' -e 's/.*, signer \(.*\): .*/\1/p' | head -n 1)
  # The time ends in GMT; the authority may hold " by " itself (2.5 names
  # only the certificate's issuer: "a certificate issued by ...").
  stamp_time=$(printf '%s' "$signature_line" | sed -n 's/.*; timestamp \(.* GMT\) by .*/\1/p')
  stamp_authority=$(printf '%s' "$signature_line" | sed -n 's/.*; timestamp .* GMT by \(.*\), verified against .*/\1/p')
  say "signed by $signer${stamp_url:+; timestamp $stamp_time from $stamp_url}"
}

check_stage() {
  say "checking the image"
  run_stage check bash -c '"$1" "$2" >"$3" 2>"$4"' check "$build/tree/bin/image_inspector" "$built" \
    "$build/report.txt" "$build/problems.txt" ||
    failed "the built image breaks a rule: $(grep -m1 '^error: ' "$build/problems.txt" | sed 's/^error: //'); no image was written"
  {
    [ -z "$signature_line" ] || echo "release signature check: $signature_line"
    [ -z "$stamp_url" ] || echo "release timestamp authority: $stamp_url"
  } >>"$build/report.txt"
  grep '^warning: ' "$build/report.txt" | sed 's/^warning: //' | while IFS= read -r line; do warn "$line"; done
  cache_inspector "$build/tree/bin/image_inspector"
}

copy_stage() {
  local mode new_image new_report new_sums new_json hash error
  say "writing $image"
  make_directory "$dir"
  mode=$(file_mode)
  temporary_beside "$image"
  new_image=$temporary
  run_stage copying cp "$built" "$new_image" ||
    failed "cannot copy the image to $new_image: $(reason_of <"$log_file")"
  hash=$(sha256sum <"$new_image" | cut -d' ' -f1)
  grep -qx "image sha256: $hash" "$build/report.txt" || failed "the copy $new_image differs from the built image"
  temporary_beside "$report"
  new_report=$temporary
  error=$(cp "$build/report.txt" "$new_report" 2>&1) || failed "cannot write $new_report: $(reason_of <<<"$error")"
  temporary_beside "$sums"
  new_sums=$temporary
  error=$( (echo "$hash  $(basename "$image")" >"$new_sums") 2>&1) ||
    failed "cannot write $new_sums: $(reason_of <<<"$error")"
  chmod "$mode" "$new_image" "$new_report" "$new_sums"
  set -- "$new_report|$report" "$new_sums|$sums" "$new_image|$image"
  if [ -n "$report_json" ]; then
    temporary_beside "$report_json"
    new_json=$temporary
    checks="rules|ok|the image keeps every rule"
    if [ -n "$signature_line" ]; then
      checks="$checks
signature|ok|signer $signer"
      [ -z "$stamp_url" ] || checks="$checks
timestamp|ok|$stamp_time by $stamp_authority from $stamp_url"
    else
      checks="$checks
signature|none|not signed"
    fi
    error=$(write_json "$new_json" "$build/report.txt" released "$checks" 0 "" 2>&1) ||
      failed "--report-json: cannot write $new_json: $(reason_of <<<"${error:-cannot write}")"
    chmod "$mode" "$new_json"
    set -- "$@" "$new_json|$report_json"
  fi
  say "image sha256 $hash"
  commit_outputs "$@"
  json_written=yes
}

release_build() {
  trap 'on_exit' EXIT
  catch_signals
  make_tree bootstrapper-release
  guard_output
  check_signing_certificate "$build/certificate.pem"
  if [ -n "$log_given" ]; then
    log_file=$log_given log_kept=yes
    : >"$log_file" || problem "--log: cannot write '$log_file'"
  else
    log_file=$build/build.log
    : >"$log_file" || problem "cannot write the log file $log_file"
  fi
  built=$build/tree/bin/bootstrapper.exe
  configure_stage
  build_stage
  signing_stage
  check_stage
  copy_stage
  rm -rf "$build"
  build=""
  echo "Image: $image" || true
  echo "Checksum: $sums" || true
  echo "Report: $report" || true
  [ -z "$report_json" ] || echo "JSON report: $report_json" || true
  exit 0
}
