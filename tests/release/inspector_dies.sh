#!/bin/sh
# inspector_dies.sh SOURCE SCRATCH IMAGE INSPECTOR RESPONDER: an inspector that dies
# (killed by a signal, as by the kernel's OOM killer) or ends without an
# "error:" line or its JSON report leaves --verify and the check after
# signing (cmake/sign-image.sh) with a cause named, never an empty one; the
# report of an inspector killed after writing it is not taken, nor, with a
# timestamp asked for, the report of the check before it (RESPONDER is the
# timestamp authority's HTTP responder).
source=$1 scratch=$2 image=$3 inspector=$4 responder=$5
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*"; exit 1; }
rm -rf "$scratch"
mkdir -p "$scratch"
pki=$scratch
. "$here/test_pki.sh"
pki_root root
pki_issue signer root "basicConstraints = CA:FALSE; keyUsage = critical, digitalSignature; extendedKeyUsage = codeSigning"
sha256=$(sha256sum "$image" | cut -c1-64)

# name|the stand-in's body|the cause named
while IFS='|' read -r name body cause; do
  [ -n "$name" ] || continue
  printf '%s\n' '#!/bin/sh' "$body" >"$scratch/stand-in"
  chmod +x "$scratch/stand-in"
  sh "$source/scripts/release.sh" --verify "$image" --sha256 "$sha256" --inspector "$scratch/stand-in" \
    --report-json "$scratch/report.json" >"$scratch/log" 2>&1
  code=$?
  [ "$code" -eq 2 ] || { cat "$scratch/log"; fail "$name: --verify exited with $code, not 2"; }
  [ "$(tail -n 1 "$scratch/log")" = "release.sh: --verify: the inspector could not read '$image': $cause" ] ||
    { cat "$scratch/log"; fail "$name: --verify does not name '$cause'"; }
  [ "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["cause"])' "$scratch/report.json")" = \
    "--verify: the inspector could not read '$image': $cause" ] || { cat "$scratch/report.json"; fail "$name: the JSON's cause"; }

  cp "$image" "$scratch/signed.exe"
  sh "$source/cmake/sign-image.sh" "$scratch/signed.exe" --cert "$pki/signer.pem" --key "$pki/signer.key" \
    --cafile "$pki/root.pem" --inspector "$scratch/stand-in" >"$scratch/log" 2>&1
  code=$?
  [ "$code" -eq 1 ] || { cat "$scratch/log"; fail "$name: sign-image.sh exited with $code, not 1"; }
  [ "$(tail -n 1 "$scratch/log")" = "signing failed: signature not verified: the inspector could not read $scratch/signed.exe: $cause; the image was deleted: $scratch/signed.exe" ] ||
    { cat "$scratch/log"; fail "$name: sign-image.sh does not name '$cause'"; }
  [ -e "$scratch/signed.exe" ] && fail "$name: the image was left"
  echo "named: $name"
done <<EOF
killed by SIGKILL|kill -KILL \$\$|the image inspector was killed by signal 9 (SIGKILL)
killed by SIGSEGV|ulimit -c 0; kill -SEGV \$\$|the image inspector was killed by signal 11 (SIGSEGV)
killed once its report is written|"$inspector" "\$@" >/dev/null 2>&1; kill -KILL \$\$|the image inspector was killed by signal 9 (SIGKILL)
an exit code without a cause|exit 3|the image inspector ended with exit code 3 without a cause
success without a report|exit 0|the image inspector ended with exit code 0 without a cause
its own cause|echo 'error: the stand-in cannot read it' >&2; exit 2|the stand-in cannot read it
EOF
# The check before the timestamp passes; the one after it ends without a word.
pki_authority "$responder"
printf '%s\n' '#!/bin/sh' "[ -e '$scratch/checked' ] && exit 3" ": >'$scratch/checked'" "exec '$inspector' \"\$@\"" \
  >"$scratch/stand-in"
cp "$image" "$scratch/signed.exe"
sh "$source/cmake/sign-image.sh" "$scratch/signed.exe" --cert "$pki/signer.pem" --key "$pki/signer.key" \
  --cafile "$pki/root.pem" --timestamp "$authority" --tsa-cafile "$tsa/tsa-ca.pem" --inspector "$scratch/stand-in" \
  >"$scratch/log" 2>&1 && { cat "$scratch/log"; fail "signed although the last check said nothing"; }
tail -n 1 "$scratch/log" | grep -qF ": the image inspector ended with exit code 3 without a cause; the image was deleted" ||
  { cat "$scratch/log"; fail "the check before the timestamp stood in for the one after it"; }
pki_authority_stop
rm -rf "$scratch"
echo "an inspector that dies or says nothing is named as the cause"
