#!/bin/sh
# timestamp_authority.sh start DIR RESPONDER [COMMAND...]
# timestamp_authority.sh stop DIR
# Runs a throwaway RFC 3161 timestamp authority on the loopback address for
# the signing tests: a root certificate DIR/tsa-ca.pem (what a verifier is
# given), a timestamping certificate issued by it, and "openssl ts -reply"
# behind the test's HTTP responder. "start" prints the URL; the responder
# ends by itself after 50 requests or 600 s without one, and "stop" ends it
# at once. With a COMMAND, the responder runs that instead of openssl (a
# failing one makes an authority that answers every request with an error).
set -e
action=$1 dir=$2
fail() { echo "timestamp_authority.sh: $*" >&2; exit 1; }
case "$action" in
  stop)
    # The responder may have ended by itself (after its 50 requests), and its
    # process number gone to another process since: only a process that is
    # still this authority's responder is ended.
    pid=$(cat "$dir/responder.pid" 2>/dev/null || true)
    if [ -n "$pid" ] && tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -qxF -- "$dir/port"; then
      kill "$pid" 2>/dev/null || true
    fi
    rm -f "$dir/responder.pid"
    exit 0 ;;
  start) ;;
  *) fail "usage: timestamp_authority.sh start DIR RESPONDER [COMMAND...] | stop DIR" ;;
esac
responder=$3
shift 3
mkdir -p "$dir"
if [ ! -f "$dir/tsa.pem" ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 3 -subj "/CN=Kolvex test timestamp root" \
    -keyout "$dir/tsa-ca.key" -out "$dir/tsa-ca.pem" >"$dir/openssl.log" 2>&1 || fail "openssl: $(cat "$dir/openssl.log")"
  printf '%s\n' "basicConstraints = CA:FALSE" "keyUsage = critical, digitalSignature" \
    "extendedKeyUsage = critical, timeStamping" >"$dir/tsa-ext.cnf"
  openssl req -new -newkey rsa:2048 -nodes -subj "/CN=Kolvex test timestamp authority" \
    -keyout "$dir/tsa.key" -out "$dir/tsa.csr" >>"$dir/openssl.log" 2>&1 || fail "openssl: $(cat "$dir/openssl.log")"
  openssl x509 -req -in "$dir/tsa.csr" -CA "$dir/tsa-ca.pem" -CAkey "$dir/tsa-ca.key" -CAcreateserial \
    -days 2 -extfile "$dir/tsa-ext.cnf" -out "$dir/tsa.pem" >>"$dir/openssl.log" 2>&1 || fail "openssl: $(cat "$dir/openssl.log")"
  echo 01 >"$dir/tsa.serial"
  cat >"$dir/tsa.cnf" <<EOF
[ tsa ]
default_tsa = kolvex_test_tsa
[ kolvex_test_tsa ]
serial = $dir/tsa.serial
crypto_device = builtin
signer_cert = $dir/tsa.pem
signer_key = $dir/tsa.key
signer_digest = sha256
certs = $dir/tsa.pem
default_policy = 1.3.6.1.4.1.99999.1
digests = sha1, sha256, sha384, sha512
accuracy = secs:1
ordering = no
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
EOF
fi
[ $# -gt 0 ] || set -- openssl ts -reply -config "$dir/tsa.cnf" -queryfile /dev/stdin -out /dev/stdout
rm -f "$dir/port"
"$responder" "$dir/port" 50 600 "$@" </dev/null >>"$dir/responder.log" 2>&1 &
echo $! >"$dir/responder.pid"
# Bounded wait for the responder to listen.
tries=0
while [ ! -s "$dir/port" ]; do
  tries=$((tries + 1))
  [ "$tries" -le 100 ] || fail "the responder did not start: $(cat "$dir/responder.log")"
  kill -0 "$(cat "$dir/responder.pid")" 2>/dev/null || fail "the responder ended: $(cat "$dir/responder.log")"
  sleep 0.1
done
echo "http://127.0.0.1:$(cat "$dir/port")/"
