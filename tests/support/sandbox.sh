#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a command in a private mount namespace whose /dev has no serial nodes.
# Wine maps /dev/ttyS* to COM ports by default, and /dev/ttyS0 on our machines
# is the console: no test may ever open it. Ptys (/dev/pts, /dev/ptmx) and the
# plain character devices stay. Needs root (or unshare's rights).
# Usage: sandbox.sh COMMAND [ARGS...]
set -euo pipefail
propagation=private
if ! unshare --mount --propagation private true 2>/dev/null; then
  # In a chroot (as autopkgtest-virt-unshare makes one) the root is no mount
  # point and cannot be made private. That is safe only if no mount here is
  # shared with another namespace: then ours cannot show outside either.
  if grep -q " shared:" /proc/self/mountinfo; then
    echo "sandbox.sh: the mounts cannot be made private here, and some are shared" >&2
    exit 1
  fi
  propagation=unchanged
fi
exec unshare --mount --propagation "$propagation" bash -c '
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
  if grep -E " /dev(/[^ ]*)? .* (shared|master):" /proc/self/mountinfo >&2; then
    echo "sandbox.sh: the private /dev is shared with another namespace" >&2
    exit 1
  fi
  exec "$@"
' sandbox "$@"
