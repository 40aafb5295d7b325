# Sourced by the signature tests: throwaway certificates made in $pki, and
# images signed with them. Every key is RSA-2048 and every certificate
# SHA-256-signed unless asked otherwise, so that each test changes only the
# one fact it is about.
# pki_root NAME: a self-signed root NAME.pem with its NAME.key.
# pki_issue NAME ISSUER EXTENSIONS [BITS [DIGEST [SECONDS]]]: NAME.pem and
#   NAME.key, issued by ISSUER with the extensions given as one
#   "a = b; c = d" line, valid from a day ago until SECONDS from now (two days
#   when not given).
# pki_sign IN OUT CERTS KEY [DIGEST [OSSLSIGNCODE-OPTIONS...]]: OUT is IN
#   signed with KEY, CERTS (PEM, the leaf first) in the signature.
# pki_authority RESPONDER: a throwaway timestamp authority in $pki/tsa on the
#   loopback address, past any proxy: its URL in $authority, its root in
#   $tsa/tsa-ca.pem; ended on exit, or at once by pki_authority_stop.
pki_fail() { echo "FAIL: $*"; exit 1; }

pki_root() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 3 -subj "/CN=Kolvex test $1" -keyout "$pki/$1.key" \
    -out "$pki/$1.pem" -addext "basicConstraints = critical, CA:TRUE" -addext "keyUsage = critical, keyCertSign" \
    >"$pki/openssl.log" 2>&1 || pki_fail "openssl: $(cat "$pki/openssl.log")"
}

pki_issue() {
  name=$1 issuer=$2 extensions=$3 bits=${4:-2048} digest=${5:-sha256} until=${6:-172800}
  echo "$extensions" | tr ';' '\n' >"$pki/$name.cnf"
  openssl req -new -newkey "rsa:$bits" -nodes -subj "/CN=Kolvex test $name/O=Kolvex, Test" -keyout "$pki/$name.key" \
    -out "$pki/$name.csr" >"$pki/openssl.log" 2>&1 || pki_fail "openssl: $(cat "$pki/openssl.log")"
  # "openssl ca" alone sets both dates (Debian 12's "openssl x509" sets only
  # the end); its database is this test's own.
  : >"$pki/index.txt"
  printf '%s\n' "[ca]" "default_ca = test" "[test]" "database = $pki/index.txt" "new_certs_dir = $pki" \
    "serial = $pki/serial" "policy = any" "copy_extensions = none" "unique_subject = no" \
    "[any]" "commonName = supplied" "organizationName = optional" >"$pki/ca.cnf"
  od -An -tx8 -N8 /dev/urandom | tr -d ' \n' >"$pki/serial" && echo >>"$pki/serial"
  openssl ca -batch -config "$pki/ca.cnf" -in "$pki/$name.csr" -cert "$pki/$issuer.pem" -keyfile "$pki/$issuer.key" \
    -md "$digest" -startdate "$(date -u -d "-1 day" +%Y%m%d%H%M%SZ)" \
    -enddate "$(date -u -d "$until seconds" +%Y%m%d%H%M%SZ)" -extfile "$pki/$name.cnf" -notext \
    -out "$pki/$name.pem" >"$pki/openssl.log" 2>&1 || pki_fail "openssl: $(cat "$pki/openssl.log")"
}

pki_sign() {
  in=$1 out=$2 certs=$3 key=$4 digest=${5:-sha256}
  shift 4
  [ $# -gt 0 ] && shift
  rm -f "$out"
  osslsigncode sign -certs "$certs" -key "$key" -h "$digest" "$@" -in "$in" -out "$out" >"$pki/sign.log" 2>&1 ||
    pki_fail "osslsigncode: $(cat "$pki/sign.log")"
}

pki_authority() {
  unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY
  export no_proxy=127.0.0.1 NO_PROXY=127.0.0.1
  tsa=$pki/tsa
  trap 'sh "$here/timestamp_authority.sh" stop "$tsa"' EXIT
  authority=$(sh "$here/timestamp_authority.sh" start "$tsa" "$1") || pki_fail "no timestamp authority"
}

pki_authority_stop() {
  trap - EXIT
  sh "$here/timestamp_authority.sh" stop "$tsa"
}
