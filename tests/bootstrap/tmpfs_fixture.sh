#!/bin/sh
# tmpfs_fixture.sh mount|unmount DIR: two small file systems for the full-disk
# runs, DIR/small (16 KiB) and DIR/medium (96 KiB), and DIR/mounted when both
# are there. Without root, or where mounting is refused, nothing is mounted and
# the test skips itself.
action=$1 dir=$2
case $action in
  mount)
    mkdir -p "$dir/small" "$dir/medium"
    rm -f "$dir/mounted"
    [ "$(id -u)" = 0 ] || exit 0
    mount -t tmpfs -o size=16k tmpfs "$dir/small" 2>/dev/null || exit 0
    if ! mount -t tmpfs -o size=96k tmpfs "$dir/medium" 2>/dev/null; then umount "$dir/small"; exit 0; fi
    touch "$dir/mounted" ;;
  unmount)
    rm -f "$dir/mounted"
    for m in small medium; do mountpoint -q "$dir/$m" && umount "$dir/$m"; done
    rm -rf "$dir" ;;
esac
exit 0
