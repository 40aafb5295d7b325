# Sourced by scripts/release.sh and cmake/sign-image.sh, which set $program:
# runs it with Debian's own python3, whatever PATH puts first. A password or
# PIN in BOOTSTRAPPER_SIGN_PASSWORD is taken out of the environment before
# python starts (the kernel keeps a process's starting environment in
# /proc/PID/environ for as long as it lives) and handed on a pipe instead:
# a here-document, which this shell writes into a pipe itself, on the highest
# descriptor from 9 down that is not open (so none the caller gave, such as
# --sign-password-fd's, is covered), named in BOOTSTRAPPER_SIGN_PASSWORD_FD.
# Only this shell, as its caller started it, shows the secret until the exec.
# shellcheck shell=sh
unset BOOTSTRAPPER_SIGN_PASSWORD_FD  # this launcher's own
[ -n "${BOOTSTRAPPER_SIGN_PASSWORD+set}" ] || exec /usr/bin/python3 "$program" "$@"
# shellcheck disable=SC2034 # read by the here-document of the eval
secret=$BOOTSTRAPPER_SIGN_PASSWORD
unset BOOTSTRAPPER_SIGN_PASSWORD
fd=9
while [ "$fd" -ge 3 ] && true 2>/dev/null <&"$fd"; do fd=$((fd - 1)); done
[ "$fd" -ge 3 ] || { echo "${0##*/}: descriptors 3 to 9 are all open: none is left to hand BOOTSTRAPPER_SIGN_PASSWORD on" >&2; exit 2; }
export BOOTSTRAPPER_SIGN_PASSWORD_FD="$fd"
eval 'exec /usr/bin/python3 "$program" "$@" '"$fd"'<<EOF
$secret
EOF'
