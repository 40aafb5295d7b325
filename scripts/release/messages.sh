# Sourced by scripts/release.sh: the build's messages as one line each, in
# the words of this script's options.

# Messages of the build name its settings; say them as this script's options.
as_options() {
  sed -e 's/BOOTSTRAPPER_ARCHIVE_NAME/--archive-name/g' -e 's/BOOTSTRAPPER_ARCHIVE/--archive/g' \
    -e 's/BOOTSTRAPPER_SETUP_ROUTE/--route/g' -e 's/BOOTSTRAPPER_SETUP_ELEVATION=required/--setup-elevation required/g' \
    -e 's/BOOTSTRAPPER_SETUP_ELEVATION/--setup-elevation/g' -e 's/BOOTSTRAPPER_SETUP/--setup/g' \
    -e 's/BOOTSTRAPPER_VERSION/--version/g' -e 's/BOOTSTRAPPER_EXTRA_KEY_[1-4]/--key/g' \
    -e 's/BOOTSTRAPPER_COMPANY_NAME/--company/g' -e 's/BOOTSTRAPPER_FILE_DESCRIPTION/--description/g' \
    -e 's/BOOTSTRAPPER_INTERNAL_NAME/--internal-name/g' -e 's/BOOTSTRAPPER_LEGAL_COPYRIGHT/--copyright/g' \
    -e 's/BOOTSTRAPPER_PRODUCT_NAME/--product-name/g' -e 's/BOOTSTRAPPER_SIGN_CERT/--sign-cert/g' \
    -e 's/BOOTSTRAPPER_SIGN_KEY/--sign-key/g' -e 's/BOOTSTRAPPER_SIGN_CAFILE/--sign-cafile/g' \
    -e 's/BOOTSTRAPPER_SIGN_TIMESTAMP/--sign-timestamp/g' -e 's/BOOTSTRAPPER_SIGN_TIME/--sign-time/g' \
    -e 's/BOOTSTRAPPER_SIGN_PKCS12/--sign-pkcs12/g' -e 's/BOOTSTRAPPER_SIGN_PKCS11_MODULE/--sign-pkcs11-module/g' \
    -e 's/BOOTSTRAPPER_SIGN_PKCS11_KEY/--sign-pkcs11-key/g' -e 's/BOOTSTRAPPER_SIGN_PKCS11_CERT/--sign-pkcs11-cert/g' \
    -e 's/BOOTSTRAPPER_SIGN_TSA_CAFILE/--sign-tsa-cafile/g' -e 's/BOOTSTRAPPER_SIGN_NAME/--sign-name/g' \
    -e 's/BOOTSTRAPPER_SIGN_URL/--sign-url/g' -e 's/BOOTSTRAPPER_OSSLSIGNCODE/--sign-tool/g' "$@"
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
