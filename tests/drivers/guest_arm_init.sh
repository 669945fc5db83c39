#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# PID 1 of the ARM test guest, whose root is the initramfs itself: loads the
# virtio console's drivers, takes hvc0 (the kernel's /dev/console is not
# there yet when the kernel starts this; tolvo.console= names another), and runs the checks. Then the
# guest powers off.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
# What fails before the console is open is said on the kernel's log, at a
# level that loglevel=3 prints.
say() { echo "<2>tolvo init: $*" >/dev/kmsg; }
for m in $(cat /modules/order); do insmod "/modules/$m" || say "insmod $m failed"; done
arg() { sed -n "s/.*tolvo\.$1=\([^ ]*\).*/\1/p" /proc/cmdline; }
# hvc0 unless told (a board without virtio has its console on a UART)
console=$(arg console)
console=/dev/${console:-hvc0}
# The node may be there before its port opens (a virtio console whose host
# side is not ready yet): a redirection that fails ends this shell, and the
# kernel panics with no word of why. So each try is in a subshell, and a
# console that never opens is said on the kernel's log before the guest
# powers off.
opened=
for _ in $(seq 600); do
  [ -c $console ] && (: <$console >$console) 2>/dev/null && opened=1 && break
  sleep 0.1
done
if [ -z "$opened" ]; then
  if [ -c $console ]; then
    say "$console is there but does not open: $( (: <$console >$console) 2>&1)"
  else
    say "no $console after 60 s; the consoles are: $(ls /dev | grep -E '^(hvc|tty(S|AMA))' | tr '\n' ' ')"
  fi
  sleep 1
  poweroff -f
fi
exec <$console >$console 2>&1
mkdir -p /dev/pts
mount -t devpts devpts /dev/pts
mount -t tmpfs -o mode=1777 tmpfs /tmp
mount -t tmpfs -o mode=1777 tmpfs /var/lock
# a user who is not root, for the checks
mkdir -p /etc
echo "root:x:0:0::/tmp:/bin/sh" >/etc/passwd
echo "nobody:x:65534:65534::/tmp:/bin/sh" >>/etc/passwd
printf 'root:x:0:\nnogroup:x:65534:\n' >/etc/group
# the checks of the virt machine unless told (tolvo.script=, another board's)
script=$(arg script)
script=${script:-guest_arm_tests.sh}
echo "@@phase booted"
env -i PATH=/bin HOME=/tmp TERM=dumb LANG=C.UTF-8 sh "/tests/drivers/$script" "$(arg mode)"
echo "@@done $?"
poweroff -f
