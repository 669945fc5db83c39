#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# PID 1 of the test guest: loads the drivers, puts the host's root (shared
# read-only over 9p) under /mnt with fresh /tmp, /run, /dev, /proc and /sys,
# and runs the guest script there. Then the guest powers off.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for m in $(cat /modules/order); do insmod "/modules/$m" 2>/dev/null || echo "guest: insmod $m failed"; done
arg() { sed -n "s/.*tolvo\.$1=\([^ ]*\).*/\1/p" /proc/cmdline; }
mount -t 9p -o trans=virtio,version=9p2000.L,cache=loose,msize=512000,ro hostroot /mnt || { echo "@@done 99"; poweroff -f; }
mount -t tmpfs -o mode=1777 tmpfs /mnt/tmp
mount -t tmpfs -o mode=755 tmpfs /mnt/run
mkdir -p /mnt/run/lock /mnt/tmp/out
chmod 1777 /mnt/run/lock
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 out /mnt/tmp/out
top=$(arg top)
mkdir -p "/mnt$top" 2>/dev/null
mount -t 9p -o trans=virtio,version=9p2000.L,cache=loose,msize=512000,ro top "/mnt$top"
mount -t devtmpfs devtmpfs /mnt/dev
ln -s /proc/self/fd /mnt/dev/fd
mkdir -p /mnt/dev/pts
mount -t devpts devpts /mnt/dev/pts
mount -t proc proc /mnt/proc
mount -t sysfs sysfs /mnt/sys
mount -t configfs configfs /mnt/sys/kernel/config
[ -d /mnt/var/lib/xkb ] && mount -t tmpfs tmpfs /mnt/var/lib/xkb
echo "@@phase booted"
chroot /mnt /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp TERM=dumb LANG=C.UTF-8 \
  TOLVO_PROBE="$(arg probe)" TOLVO_DIALOG="$(arg dialog)" TOLVO_PORTS="$(arg ports)" TOLVO_IO="$(arg io)" TOLVO_EXTRA="$(arg extra)" TOLVO_OUT=/tmp/out \
  /bin/bash "$(arg script)"
echo "@@done $?"
sync
poweroff -f
