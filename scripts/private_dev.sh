#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Gives ROOT a /dev of its own, in the mount namespace this runs in (the
# caller's, which must be private): the plain character devices (and fuse,
# where the machine has it: a test mounts a FUSE filesystem), a private pty
# instance, /dev/shm and the descriptor links. No serial node, so a test
# there may link one at any name, and never sees the machine's console.
# Usage: private_dev.sh ROOT
set -euo pipefail
root=$1
mount -t tmpfs -o mode=0755,size=1m tolvo-dev "$root/dev"
for n in null zero full random urandom tty fuse; do
  [ -e "/dev/$n" ] || continue
  : >"$root/dev/$n"
  mount --bind "/dev/$n" "$root/dev/$n"
done
mkdir "$root/dev/pts" "$root/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 tolvo-pts "$root/dev/pts"
ln -s pts/ptmx "$root/dev/ptmx"
mount -t tmpfs -o mode=1777 tolvo-shm "$root/dev/shm"
ln -s /proc/self/fd "$root/dev/fd"
for i in 0:stdin 1:stdout 2:stderr; do ln -s "/proc/self/fd/${i%%:*}" "$root/dev/${i#*:}"; done
