#!/bin/sh
# Writes BYTES incompressible bytes to OUT: the AES-CTR key stream of a fixed
# key under the initial counter SEED (a number), the same bytes on every run.
#   sh bench/make_random.sh BYTES SEED OUT
set -e
bytes=$1 seed=$2 out=$3
iv=$(printf '%032x' "$seed")
openssl enc -aes-128-ctr -K 4b6f6c76657842656e63684b65793031 -iv "$iv" -in /dev/zero 2>/dev/null |
  head -c "$bytes" >"$out.part" || true
[ "$(wc -c <"$out.part")" -eq "$bytes" ]
mv "$out.part" "$out"
