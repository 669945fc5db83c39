#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a command in a private mount namespace whose /dev has no serial nodes.
# Wine maps /dev/ttyS* to COM ports by default, and /dev/ttyS0 on our machines
# is the console: no test may ever open it. Ptys (/dev/pts, /dev/ptmx) and the
# plain character devices stay. Needs root (or unshare's rights).
# Usage: sandbox.sh COMMAND [ARGS...]
set -euo pipefail
exec unshare --mount --propagation private bash -c '
  set -euo pipefail
  old=$(mktemp -d)
  mount --rbind /dev "$old"
  mount -t tmpfs -o mode=0755,size=1m tolvo-dev /dev
  for n in null zero full random urandom tty; do
    : >"/dev/$n"
    mount --bind "$old/$n" "/dev/$n"
  done
  mkdir /dev/pts /dev/shm
  mount --rbind "$old/pts" /dev/pts
  ln -s pts/ptmx /dev/ptmx
  mount -t tmpfs -o mode=1777 tolvo-shm /dev/shm
  ln -s /proc/self/fd /dev/fd
  ln -s /proc/self/fd/0 /dev/stdin
  ln -s /proc/self/fd/1 /dev/stdout
  ln -s /proc/self/fd/2 /dev/stderr
  umount -l "$old"
  rmdir "$old"
  exec "$@"
' sandbox "$@"
