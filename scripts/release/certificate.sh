# Sourced by scripts/release.sh: the signing certificate checked before the
# build, so that an expired one, one not yet valid, or one without the
# codeSigning purpose is refused before anything is built, signed or sent
# to a timestamp authority. The certificate is the first one of a
# --sign-cert file (the leaf, as CAs deliver the chain) or the key's own
# one in a --sign-pkcs12 file; one in a token (--sign-pkcs11-cert) is
# checked right after signing, before any timestamp is asked for
# (cmake/sign-image.sh).

# check_leaf PEM OPTION: refuses the certificate in PEM, naming OPTION.
check_leaf() {
  local pem=$1 option=$2 subject until from usage
  subject=$(openssl x509 -in "$pem" -noout -subject -nameopt oneline 2>/dev/null | sed 's/^subject= *//')
  [ -n "$subject" ] || problem "$option: no certificate can be read from it"
  until=$(openssl x509 -in "$pem" -noout -enddate 2>/dev/null | sed 's/^notAfter=//')
  from=$(openssl x509 -in "$pem" -noout -startdate 2>/dev/null | sed 's/^notBefore=//')
  openssl x509 -in "$pem" -noout -checkend 0 >/dev/null 2>&1 ||
    problem "$option: the certificate '$subject' expired on $until; it can no longer sign"
  if [ "$(date -d "$from" +%s 2>/dev/null || echo 0)" -gt "$(date +%s)" ]; then
    problem "$option: the certificate '$subject' is not valid before $from"
  fi
  # No extended key usage at all allows every purpose; a list must name codeSigning.
  usage=$(openssl x509 -in "$pem" -noout -ext extendedKeyUsage 2>/dev/null | sed -e 1d -e 's/^ *//')
  if [ -n "$usage" ]; then
    case ", $usage," in
      *", Code Signing,"*) ;;
      *) problem "$option: the certificate '$subject' is not for code signing: its extended key usage is" \
        "'$usage', without Code Signing (osslsigncode would refuse it: Unsupported Signer's certificate" \
        "purpose XKU_CODE_SIGN)" ;;
    esac
  fi
}

check_signing_certificate() {
  local scratch_pem=$1
  if [ -n "$sign_cert" ] && [ -f "$sign_cert" ]; then
    check_leaf "$sign_cert" "--sign-cert $sign_cert"
  elif [ -n "$sign_pkcs12" ] && [ -f "$sign_pkcs12" ]; then
    # The password goes to openssl on its standard input, a pipe.
    if ! printf '%s\n' "$secret" | openssl pkcs12 -in "$sign_pkcs12" -nokeys -clcerts -passin stdin \
      -out "$scratch_pem" >"$scratch_pem.log" 2>&1; then
      if grep -q -i "mac verify\|invalid password\|bad decrypt" "$scratch_pem.log"; then
        rm -f "$scratch_pem" "$scratch_pem.log"
        [ -n "$secret" ] || problem "--sign-pkcs12 $sign_pkcs12 needs a password: give it with --sign-password-fd N" \
          "or in the environment variable BOOTSTRAPPER_SIGN_PASSWORD"
        problem "the password or PIN $secret_source does not open the PKCS#12 file $sign_pkcs12"
      fi
      # Read by nothing here (a legacy cipher, say): osslsigncode decides.
      rm -f "$scratch_pem" "$scratch_pem.log"
      return 0
    fi
    check_leaf "$scratch_pem" "--sign-pkcs12 $sign_pkcs12"
    rm -f "$scratch_pem" "$scratch_pem.log"
  fi
}
