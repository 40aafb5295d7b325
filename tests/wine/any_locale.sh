#!/bin/sh
# any_locale.sh SOURCE TESTS FILTER: runs the GoogleTest program TESTS, only
# the tests of FILTER, through cmake/wine-run.sh once for each of a few
# callers' locales that cannot name a non-ASCII file (none set, the C locale
# by LC_ALL, by LANG alone and by LC_CTYPE). Each run must pass.
source=$1 tests=$2 filter=$3
fail() { echo "FAIL: $*"; exit 1; }
for locale in "" "LC_ALL=C" "LANG=C" "LANG=C.UTF-8 LC_CTYPE=POSIX"; do
  # shellcheck disable=SC2086
  env -u LANG -u LANGUAGE -u LC_ALL -u LC_CTYPE $locale sh "$source/cmake/wine-run.sh" "$tests" \
    --gtest_filter="$filter" >"$tests.locale.log" 2>&1 ||
    { cat "$tests.locale.log"; fail "the tests failed with the caller's locale '${locale:-none}'"; }
  grep -q '^\[  PASSED  \] [1-9]' "$tests.locale.log" || { cat "$tests.locale.log"; fail "no test ran"; }
done
rm -f "$tests.locale.log"
echo "any locale: the tests pass with every caller's locale"
