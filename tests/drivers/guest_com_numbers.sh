#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs inside the test guest, one boot of com_numbers_rig.py: Debian's udev
# with the package's rule and helper, the record on the rig's disk, and
# FTDI adapters that the host plugs in and out when asked ("@@plug ID PORT",
# "@@unplug ID"). Checks which COM number each adapter has, the record, the
# port list and the dialog on COM 33.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../support/checks.sh"
out=$TOLVO_OUT
IFS=';' read -ra settings <<<"$TOLVO_EXTRA"
for kv in "${settings[@]}"; do declare "opt_${kv%%=*}=${kv#*=}"; done
# the package's own layout: /bin and /lib (Debian 12), or all under /usr (Debian 13)
udev_usr=$opt_udev
[ -d "$opt_udev/usr/lib/udev" ] && udev_usr=$opt_udev/usr
boot=$opt_boot udevadm=$udev_usr/bin/udevadm links=/dev/serial/tolvo
record=/var/lib/tolvo-serial-sample/com-numbers
# Without it every wait below would run to its end: say so and stop.
[ -x "$udevadm" ] || { echo "guest: no udevadm at $udevadm"; exit 1; }
export NO_AT_BRIDGE=1 GDK_BACKEND=x11
# udev's tools refuse to act in a chroot, which the guest's root is.
export SYSTEMD_IGNORE_CHROOT=1

# The record's disk at its place; the rest of /var/lib stays the host's.
mkdir -p /run/varlib && mount --bind /var/lib /run/varlib && mount -t tmpfs tmpfs /var/lib
for e in /run/varlib/*; do ln -s "$e" /var/lib/; done
# The host's own record directory (the package installed there) is linked
# like the rest: the guest's disk takes its place.
rm -f /var/lib/xkb /var/lib/tolvo-serial-sample && mkdir /var/lib/xkb /var/lib/tolvo-serial-sample
mount -t ext4 /dev/vda /var/lib/tolvo-serial-sample ||
  echo "guest: no record disk: $(dmesg | tail -3 | tr '\n' ' ')"
busybox syslogd -n -O "$out/syslog-$boot.log" &
# udev's directory as the package udev ships it, and ours as our package adds to it.
mount -t tmpfs tmpfs /usr/lib/udev
cp -a "$udev_usr/lib/udev/." /usr/lib/udev/
if [ -z "$opt_norule" ]; then
  cp "$opt_rule" /usr/lib/udev/rules.d/60-tolvo-serial-sample.rules
  cp "$opt_helper" /usr/lib/udev/tolvo_com_number
fi
ln -s "$udevadm" /run/systemd-udevd
/run/systemd-udevd --daemon
"$udevadm" trigger --action=add --subsystem-match=tty
"$udevadm" settle --timeout=120

# The USB serial number behind a tty node ("-" for none), shell-quoted.
serial_of() {
  local d
  d=$(readlink -f "/sys/class/tty/$(basename "$1")/device")
  while [ "$d" != / ] && [ ! -e "$d/idVendor" ]; do d=$(dirname "$d"); done
  if [ -e "$d/serial" ]; then printf '%q' "$(cat "$d/serial")"; else echo -; fi
}
# The COM link whose adapter has that serial number (shell-quoted), or nothing.
com_of() {
  local l
  for l in "$links"/COM*; do
    [ -e "$l" ] && [ "$(serial_of "$(readlink -f "$l")")" = "$1" ] && echo "${l##*COM}"
  done
}
# Waits until a link leads to an adapter of that serial number (up to 2 min).
wait_com() {
  local c
  for _ in $(seq 600); do
    "$udevadm" settle --timeout=5
    c=$(com_of "$1" | head -1)
    [ -n "$c" ] && { echo "$c"; return; }
    sleep 0.2
  done
}
wait_link() {
  for _ in $(seq 600); do "$udevadm" settle --timeout=5; [ -e "$links/COM$1" ] && return 0; sleep 0.2; done
  return 1
}
wait_gone() { for _ in $(seq 600); do [ -e "$links/COM$1" ] || return 0; sleep 0.1; done; return 1; }
show_links() {
  echo "--- links"
  for l in "$links"/COM*; do [ -e "$l" ] && echo "${l##*/} -> $(readlink "$l") serial $(serial_of "$(readlink -f "$l")")"; done
}
q() { printf '%q' "$1"; }

# The CDC-ACM gadget (tests/drivers/guest_tests.sh has its far end; here only its number counts).
acm_gadget() {
  local g=/sys/kernel/config/usb_gadget/rig
  mkdir -p $g/strings/0x409 $g/configs/c.1 $g/functions/acm.usb0 || return 1
  echo 0x1d6b >$g/idVendor; echo 0x0104 >$g/idProduct
  echo RIG-ACM-1 >$g/strings/0x409/serialnumber
  ln -s $g/functions/acm.usb0 $g/configs/c.1/
  ls /sys/class/udc | head -1 >$g/UDC
}

dialog() {  # dialog NAME [replug]: the dialog on COM 33, under Xvfb
  local r
  r=$("$TOLVO_DIALOG" 33 "$out/dialog-boot$boot.png" ${2:+replug "$links/COM33"} 2>"$out/dialog-$1.err" | tee /proc/self/fd/2)
  check "boot $boot, $1: Verbinden on COM 33 says *** ok ***" grep -qx 'status \*\*\* ok \*\*\*' <<<"$r"
  if [ -n "${2:-}" ]; then
    check "boot $boot, $1: Verbinden after the replug says *** ok ***" grep -qx 'status-after-replug \*\*\* ok \*\*\*' <<<"$r"
  fi
  check "boot $boot, $1: the close box frees the port" grep -qx 'closed port freed' <<<"$r"
}

echo "@@phase checks"
Xvfb :5 -screen 0 640x480x24 -nolisten tcp -noreset >"$out/xvfb-$boot.log" 2>&1 &
for _ in $(seq 600); do [ -e /tmp/.X11-unix/X5 ] && break; sleep 0.1; done
export DISPLAY=:5
acm_gadget || echo "guest: no CDC-ACM gadget"
"$udevadm" settle --timeout=60
echo "--- the kernel's names: $(for t in /sys/class/tty/ttyUSB*; do echo -n "$(basename "$t")=$(serial_of "$t") "; done)"

if [ -n "$opt_norule" ]; then
  # The fixed table: COM 33 is whatever is ttyUSB0 now.
  dialog "without the rule"
  echo "@@phase end"
  echo "guest checks: $passes passed, $failures failed"
  [ "$failures" = 0 ]
  exit
fi

if [ "$boot" = 1 ]; then
  # A and B are both new at boot, their events run by udev's workers at once:
  # numbered in the kernel's order, ttyUSB0 first, whichever worker came first.
  wait_com RIG-A >/dev/null; wait_com RIG-B >/dev/null
  check "boot 1: A on port 1 is ttyUSB0, B on port 2 ttyUSB1" \
    bash -c '[ "$0 $1" = "RIG-A RIG-B" ]' "$(serial_of /dev/ttyUSB0)" "$(serial_of /dev/ttyUSB1)"
  check "boot 1: A and B new at once: ttyUSB0 is COM 33, ttyUSB1 COM 34" \
    bash -c '[ "$0 $1" = "/dev/ttyUSB0 /dev/ttyUSB1" ]' "$(readlink -f "$links/COM33")" "$(readlink -f "$links/COM34")"
  check "boot 1: A is COM 33, B COM 34" bash -c '[ "$0" = "33 34" ]' "$(com_of RIG-A) $(com_of RIG-B)"
  for dev in "c1 3 CLONE 35" "c2 4 CLONE 36"; do
    set -- $dev
    echo "@@plug $1 $2"
    wait_link "$4"
    check "boot 1: $1 (serial $3) is COM $4" [ "$(serial_of "$(readlink -f "$links/COM$4")")" = "$3" ]
  done
  check "boot 1: the second clone is known by its port, the first by the serial number" \
    grep -q '^36 ttyUSB port usb=0403:6001 if=00 serial=CLONE port=' "$record"
  check "boot 1: the CDC-ACM device is COM 65" [ "$(wait_com RIG-ACM-1)" = 65 ]
  show_links
  dialog "A at port 1"

  echo "--- A replugged on another port while B is plugged"
  echo "@@unplug a"
  wait_gone 33
  echo "@@plug a 5"
  check "boot 1: A back on port 5: COM 33 again" [ "$(wait_com RIG-A)" = 33 ]
  check "boot 1: B kept COM 34" [ "$(com_of RIG-B)" = 34 ]

  echo "--- an adapter without a serial number, on two ports"
  echo "@@plug n 6"
  n6=$(wait_com -)
  check "boot 1: it has no serial number, and a number of its own (COM $n6)" [ "$n6" = 37 ]
  echo "@@unplug n"; wait_gone "$n6"
  echo "@@plug n 7"
  n7=$(wait_com -)
  check "boot 1: on another port another number (COM $n7)" [ "$n7" = 38 ]
  echo "@@unplug n"; wait_gone "$n7"
  echo "@@plug n 6"
  check "boot 1: back on the first port, its first number" [ "$(wait_com -)" = "$n6" ]
  echo "@@unplug n"; wait_gone "$n6"

  echo "--- a serial number with ../, a newline and escape bytes"
  echo "@@plug h 8"
  hostile=$(q $'../../x\n\e[2J\e]0;owned\a')
  hc=$(wait_com "$hostile")
  check "boot 1: the hostile adapter got a number (COM $hc)" [ "$hc" = 39 ]
  check "boot 1: every name in $links is COM and digits" \
    bash -c '! ls -A "$0" | grep -vxE "COM[0-9]+"' "$links"
  check "boot 1: nothing made outside it" bash -c '[ ! -e /dev/x ] && [ ! -e /dev/serial/x ] && [ ! -e /x ]'
  check "boot 1: the record holds no raw control byte" bash -c '! LC_ALL=C grep -q "[[:cntrl:]]" "$0"' "$record"
  check "boot 1: the record holds the serial number escaped" \
    grep -q '^39 ttyUSB serial usb=0403:6001 if=00 serial=\.\./\.\./x\\x0a\\x1b' "$record"
  "$TOLVO_PORTS" >"$out/ports-boot1.txt" 2>&1
  check "boot 1: the port list shows no raw control byte" bash -c '! LC_ALL=C grep -q "[[:cntrl:]]" "$0"' "$out/ports-boot1.txt"
  echo "@@unplug h"; wait_gone "$hc"
fi

if [ "$boot" = 2 ]; then
  check "boot 2: B came first in the kernel's order (ttyUSB0)" [ "$(serial_of /dev/ttyUSB0)" = RIG-B ]
  check "boot 2: A, now ttyUSB1 on port 2, is COM 33" [ "$(wait_com RIG-A)" = 33 ]
  check "boot 2: B, now ttyUSB0 on port 1, is COM 34" [ "$(wait_com RIG-B)" = 34 ]
  clones=$(com_of CLONE | sort | tr '\n' ' ')
  check "boot 2: the clones told apart by port keep COM 35 and 36 ($clones)" [ "$clones" = "35 36 " ]
  check "boot 2: the CDC-ACM device is COM 65" [ "$(wait_com RIG-ACM-1)" = 65 ]
  show_links
  echo "@@target a 9"
  dialog "A at port 2, replugged on port 9 while held" replug
  check "boot 2: A on port 9 is COM 33" [ "$(wait_com RIG-A)" = 33 ]

  echo "--- a damaged record, a new adapter"
  printf 'tolvo-com-numbers 1\n33 ttyUSB serial usb=0403:6001 if=00 serial=RIG-D port=x\001\n\377\376garbage\n' >"$record"
  echo "@@plug d 10"
  dc=$(wait_com RIG-D)
  check "boot 2: the new adapter got a number no present adapter has (COM $dc)" \
    bash -c '[ -n "$0" ] && [ "$0" != 33 ] && [ "$0" != 34 ] && [ "$0" != 35 ] && [ "$0" != 36 ]' "$dc"
  check "boot 2: the system log tells of the damaged record" grep -q 'com-numbers damaged' "$out/syslog-$boot.log"
  check "boot 2: the damaged record is kept beside" test -s "$record.damaged.1"
  "$udevadm" trigger --action=change --subsystem-match=tty --sysname-match='ttyUSB*'
  "$udevadm" settle --timeout=60
  check "boot 2: after a change event A and B are recorded again at 33 and 34" \
    bash -c 'grep -q "^33 ttyUSB serial .*serial=RIG-A " "$0" && grep -q "^34 ttyUSB serial .*serial=RIG-B " "$0"' "$record"
  check "boot 2: A still COM 33, B COM 34" bash -c '[ "$0" = "33 34" ]' "$(com_of RIG-A) $(com_of RIG-B)"
  check "boot 2: each line holds its root hub, the controller's first (usb1)" \
    bash -c '! grep -E "^[0-9]+ " "$0" | grep -v " hub=1 "' "$record"

  echo "--- a record of the previous format (no root hub), as an upgrade finds it"
  sed -i -e '1s/^tolvo-com-numbers 3$/tolvo-com-numbers 2/' -e 's/ hub=[0-9]* / /' "$record"
  "$udevadm" trigger --action=change --subsystem-match=tty --sysname-match='ttyUSB*'
  "$udevadm" settle --timeout=60
  clones=$(com_of CLONE | sort | tr '\n' ' ')
  check "boot 2: after the upgrade A, B, the clones and D keep their numbers" \
    bash -c '[ "$0" = "33 34 35 36 $1" ]' "$(com_of RIG-A) $(com_of RIG-B) $clones$(com_of RIG-D)" "$dc"
  check "boot 2: the record is written in the new format, its root hubs learnt" \
    bash -c 'head -1 "$0" | grep -qx "tolvo-com-numbers 3" && ! grep -E "^[0-9]+ " "$0" | grep -v " hub=1 "' "$record"
fi

echo "--- the record"
cat -v "$record"
echo "--- the port list"
"$TOLVO_PORTS" 2>&1 | cat -v | tee "$out/ports-boot$boot.txt"
grep -a 'tolvo_com_number' "$out/syslog-$boot.log" | cat -v | tail -20
echo "@@phase end"
echo "guest checks: $passes passed, $failures failed"
[ "$failures" = 0 ]
